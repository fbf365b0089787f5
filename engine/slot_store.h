// Putting a launched engine into its slot, with where its output begins in
// the mode's log. `store_started_engine` is for an engine launched without
// the engine-slots lock (the start-up thread, a restart) and takes the lock
// for the store alone; `launch_into_slot` runs under the lock, held by its
// caller.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// Puts `child` into the mode's slot (its output beginning at `log_start` in
// the mode's log), dropping an exited child that the slot
// still held. When the slot holds a running engine that another thread
// launched meanwhile, that one stays: it is the engine whose port the other
// caller waits for, and keeping both would leave one unsupervised; the new
// child is then ended and reaped.
void store_started_engine(AppState& state, EngineMode mode, Child child, std::uint64_t log_start)
    EXCLUDES(state.engine_slots.mutex());

// Launches the mode's engine into its slot, which the caller has emptied,
// noting the log's end first. Answers the new engine's id, or the launch's
// failure with the slot left empty.
Result<ProcessId> launch_into_slot(const ResourceLookup& resources, const std::filesystem::path& data_dir,
                                   EngineSlots::Lock& slots, EngineMode mode);

}  // namespace vm
