// Where this program keeps what a start asks about (engine/start.h): the
// server record and the legal record in the data folder, the engine's
// credential markers in its own folder. A start on the page's request, the
// start-up launch and the restart of the local engines all ask through
// these, so each check is written once.
#pragma once

#include "engine/start.h"
#include "shared/app_state.h"

namespace vm {

// The checks over `state`'s folders; they read the files anew on every
// call and hold `state` by reference, so `state` must outlive them.
StartChecks start_checks(const AppState& state);

}  // namespace vm
