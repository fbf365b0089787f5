// Compiled, never run, by lock_rules_test.sh: the right use of the engine
// slots' lock (LOCK_CASE 0) must compile, and each fault must be refused by
// Clang's thread-safety analysis.
#include "engine/stop.h"

namespace vm {

bool look_at_the_live_slot(AppState& state) {
  EngineSlots::Lock slots(state.engine_slots);
#if LOCK_CASE == 0
  stop_local_engine(state.data_dir, EngineMode::Simulation, slots, StopWait::NoWait);
  return slots[EngineMode::Live].has_value() && !slots.start_failure(EngineMode::Live);
#elif LOCK_CASE == 1
  // Takes the lock itself: from a holder it would wait for ever.
  return engine_running(state, EngineMode::Live);
#elif LOCK_CASE == 2
  EngineSlots::Lock again(state.engine_slots);
  return again[EngineMode::Live].has_value();
#endif
}

}  // namespace vm
