// The two folders of a run, each resolved once at start from the
// environment and handed down in AppState:
// - the data folder: "Velmarin" in APPDATA, or, when APPDATA is unset or not
//   valid text, in the XDG data folder (platform/paths.h);
// - the engine's own folder for its access token and credential markers,
//   app_data_dir() of platform/paths.h. It is found by a neighbouring rule
//   that names the same folder while APPDATA is set.
#pragma once

#include <filesystem>

namespace vm {

// The data folder, resolved from the environment now.
std::filesystem::path resolve_data_dir();

// Resolves the data folder and creates it with its parents, the folder
// itself (also an existing one) for this user only; a failure to create it
// is ignored (later file operations report their own errors).
std::filesystem::path prepare_data_dir();

// The engine's folder for its token and credential markers, resolved from
// the environment now.
std::filesystem::path resolve_engine_home();

}  // namespace vm
