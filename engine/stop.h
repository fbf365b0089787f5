// Stopping the local engines: the slot's child and every other engine
// process of the mode that the process search finds, with or without
// waiting; and whether a mode's engine is running.
//
// `stop_local_engine` runs under the engine-slots lock, held by its caller;
// the other operations take the lock themselves. None of them reports a
// failure: every kill, query and wait that fails is ignored.
#pragma once

#include <filesystem>

#include "shared/app_state.h"

namespace vm {

enum class StopWait {
  NoWait,       // polite tree kills only; nothing forced, nothing awaited
  UntilExited,  // the child is known to have exited on return
};

// Takes the mode's child out of its slot (empty afterwards), ends it and the
// mode's other engine processes, and deletes the mode's runtime file.
void stop_local_engine(const std::filesystem::path& data_dir, EngineMode mode, EngineSlots::Lock& slots, StopWait wait);

// `stop_local_engine` for both engines, simulation first, under one taking
// of the engine-slots lock. Shut-down and the update install stop with
// StopWait::NoWait; the server install, which carries the accounts over
// next, with StopWait::UntilExited.
void stop_all_engines(AppState& state, StopWait wait) EXCLUDES(state.engine_slots.mutex());
// The same under the lock its caller holds, for one that decides by the
// slots before it stops them.
void stop_all_engines(const std::filesystem::path& data_dir, EngineSlots::Lock& slots, StopWait wait);

// True while the mode's slot holds a child that has not exited (a failed
// query counts as exited). The child stays in its slot either way. Takes the
// lock for the test only; the second form tests under the caller's lock.
bool engine_running(AppState& state, EngineMode mode) EXCLUDES(state.engine_slots.mutex());
bool engine_running(EngineSlots::Lock& slots, EngineMode mode);

}  // namespace vm
