// Storing an engine that was launched without the engine-slots lock (the
// start-up thread, a restart). Takes the lock for the store alone.
#pragma once

#include <cstdint>

#include "shared/app_state.h"

namespace vm {

// Puts `child` into the mode's slot (its output beginning at `log_start` in
// the mode's log), dropping an exited child that the slot
// still held. When the slot holds a running engine that another thread
// launched meanwhile, that one stays: it is the engine whose port the other
// caller waits for, and keeping both would leave one unsupervised; the new
// child is then ended and reaped.
void store_started_engine(AppState& state, EngineMode mode, Child child, std::uint64_t log_start);

}  // namespace vm
