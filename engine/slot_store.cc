#include "engine/slot_store.h"

namespace vm {

void store_started_engine(AppState& state, EngineMode mode, Child child) {
  std::unique_lock lock(state.engine_slots.mutex);
  auto& slot = state.engine_slots[mode];
  if (slot && !slot->try_wait()) {
    lock.unlock();
    child.kill();
    child.wait();
    return;
  }
  slot = std::move(child);
}

}  // namespace vm
