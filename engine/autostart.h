// The start-up launch of the local engines, and the restart of whichever is
// missing. Both launch without the engine-slots lock and take it only to
// store a started child; neither waits for a port nor reports a failure.
#pragma once

#include <filesystem>

#include "desktop/app.h"
#include "shared/app_state.h"

namespace vm {

// The start-up thread's body: kills every engine of this data folder, deletes
// both runtime files and, unless the bots run on a server, launches the
// simulation engine and, when the live prerequisites hold, the live engine.
// Finds AppState through the application handle.
void autostart_engines(desktop::AppHandle app, const std::filesystem::path& data_dir);

// Credentials stored and the current legal documents accepted, tested in
// that order.
bool live_prerequisites_hold(const std::filesystem::path& data_dir);

enum class AlsoLive { No, Yes };

// Launches the simulation engine when it is not running and, with
// AlsoLive::Yes, the live engine when it is not running and its
// prerequisites hold. A running engine is never stopped or replaced.
void restart_local_engines(desktop::AppHandle app, AppState& state, const std::filesystem::path& data_dir,
                           AlsoLive also_live);

}  // namespace vm
