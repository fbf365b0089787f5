/*
 * Fills a mode's slot with a launched engine and the log position where its output begins.
 */
#include "engine/slot_store.h"

#include "engine/launch.h"
#include "engine/start_failure.h"

namespace vm {

void store_started_engine(AppState& state, EngineMode mode, Child child, std::uint64_t log_start) {
  {
    EngineSlots::Lock slots(state.engine_slots);
    if (!slots.has(mode) || slots.try_wait(mode)) {
      slots.store(mode, std::move(child), log_start);
      return;
    }
  }
  // Reached only when a running engine keeps the slot; the lock is already released, so waiting
  // for the exit doesn't hold it.
  child.kill();
  child.wait();
}

Result<ProcessId> launch_into_slot(const ResourceLookup& resources, const std::filesystem::path& data_dir,
                                   EngineSlots::Lock& slots, EngineMode mode) {
  // Read before the launch, because the engine appends to this log and its first lines must fall
  // after the mark.
  const std::uint64_t log_start = engine_log_end(data_dir, mode);
  auto child = spawn_engine(resources, data_dir, mode);
  if (!child) return std::move(child).take_error();
  const ProcessId pid = child->pid();
  slots.store(mode, std::move(child).value(), log_start);
  return pid;
}

}  // namespace vm
