// What the shell's commands and hooks take from the running application and
// hand down to engine/ and server/: the managed AppState and the lookup of
// the program's resources. Any thread; AppState is registered by main before
// the application is built, so the lookup of it cannot fail afterwards.
#pragma once

#include "desktop/app.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

AppState& app_state(desktop::AppHandle app);

// Resolves against the application's resource folder; holds a copy of the handle.
ResourceLookup resource_lookup(desktop::AppHandle app);

}  // namespace vm
