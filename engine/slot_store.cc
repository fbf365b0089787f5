#include "engine/slot_store.h"

#include "engine/launch.h"
#include "engine/start_failure.h"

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

Result<ProcessId> launch_into_slot(const ResourceLookup& resources, AppState& state, EngineMode mode) {
  const std::uint64_t log_start = engine_log_end(state.data_dir, mode);
  auto child = spawn_engine(resources, state.data_dir, mode);
  if (!child) return std::move(child).take_error();
  const ProcessId pid = child->pid();
  state.engine_slots.store(mode, std::move(child).value(), log_start);
  return pid;
}

}  // namespace vm
