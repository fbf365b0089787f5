// Stopping the local engines.
#pragma once

#include "shell/app_state.h"

namespace vm {

// Takes both engines out of their slots, asks each to end (without force and
// without waiting) and deletes both runtime files. Takes the engine-slots lock.
void stop_all_engines(AppState& state);

}  // namespace vm
