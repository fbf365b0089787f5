// Compiled, never run, by lock_rules_test.sh: the right use of our locks
// (LOCK_CASE 0) must compile, and each fault must be refused by Clang's
// thread-safety analysis.
#include "engine/stop.h"
#include "platform/mutex.h"

namespace vm {

bool look_at_the_live_slot(AppState& state) {
  EngineSlots::Lock slots(state.engine_slots);
#if LOCK_CASE == 0
  stop_local_engine(state.data_dir, EngineMode::Simulation, slots, StopWait::NoWait);
  return slots.has(EngineMode::Live) && !slots.failure(EngineMode::Live);
#elif LOCK_CASE == 1
  // Takes the lock itself: from a holder it would wait for ever.
  return engine_running(state, EngineMode::Live);
#elif LOCK_CASE == 2
  EngineSlots::Lock again(state.engine_slots);
  return again.has(EngineMode::Live);
#else
  return false;
#endif
}

// A count that a condition variable announces, as the framework's queues do.
struct Counter {
  Mutex mutex;
  CondVar changed;
  int count GUARDED_BY(mutex) = 0;
};

int wait_for_a_count(Counter& c) {
#if LOCK_CASE == 3
  // A wait releases the mutex it is given: one not held cannot be released.
  c.changed.wait(c.mutex);
  return 0;
#elif LOCK_CASE == 5
  MutexLock lock(c.mutex);
  MutexLock again(c.mutex);
  return c.count;
#else
  MutexLock lock(c.mutex);
  while (c.count == 0) c.changed.wait(c.mutex);
  return c.count;
#endif
}

int read_the_count(Counter& c) {
#if LOCK_CASE == 4
  // A guarded field read without its mutex.
  return c.count;
#else
  MutexLock lock(c.mutex);
  return c.count;
#endif
}

}  // namespace vm
