#include "engine/slot_store.h"

namespace vm {

void store_started_engine(AppState& state, EngineMode mode, Child child, std::uint64_t log_start) {
  std::unique_lock lock(state.engine_slots.mutex);
  auto& slot = state.engine_slots[mode];
  if (slot && !slot->try_wait()) {
    lock.unlock();
    child.kill();
    child.wait();
    return;
  }
  state.engine_slots.store(mode, std::move(child), log_start);
}

}  // namespace vm
