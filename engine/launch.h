// Launching one local engine: find the executable among the program's
// resources, prepare the mode's files in the data folder, kill stale engines
// of the mode, and start the engine with its fixed command line, a cleaned
// environment and its output appended to the mode's log file.
//
// The launch never touches the engine slots: on success the caller owns the
// child and stores it in the mode's slot. It takes no lock of its own and may
// run with or without the engine-slots lock (holding it through the process
// search, the possible 3 s pause of the stale kill and the start).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shared/engine_mode.h"
#include "shared/resource_lookup.h"

namespace vm {

// Variables the engine must not inherit: credentials and the token belong to
// the engine's own store, never to the shell's environment.
inline constexpr const char* kEngineEnvRemoved[] = {
    "KALSHI_API_KEY_ID", "KALSHI_PRIVATE_KEY_PATH", "KALSHI_PRIVATE_KEY", "VELMARIN_ALLOW_ENV_CREDENTIALS",
    "SARNITH_API_TOKEN",
};

// The engine's arguments for the mode, in their fixed order; the simulation
// engine's starting amount comes from the data folder's "paper_balance".
std::vector<std::string> engine_arguments(const std::filesystem::path& data_dir, EngineMode mode,
                                          ProcessId supervisor_pid);

// Starts the mode's engine, found through `resources` as "binaries/<name>",
// else "<name>". On failure answers "engine binary '…' not found among this
// program's resources (…)" before anything is touched, or "couldn't start
// the {simulation|live} engine: <OS text>" after the runtime file was
// deleted, stale engines killed and the marker written.
Result<Child> spawn_engine(const ResourceLookup& resources, const std::filesystem::path& data_dir, EngineMode mode);

}  // namespace vm
