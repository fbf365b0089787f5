// The data folder: app_data_dir() of platform/paths.h, "Velmarin" in APPDATA,
// or, when APPDATA is unset or not valid text, in the XDG data folder. The
// engine finds its token and credential markers by the same rule.
#pragma once

#include <filesystem>

namespace vm {

// Resolved from the environment now; the caller keeps it for the run.
std::filesystem::path resolve_data_dir();

// Resolves the data folder and creates it with its parents, the folder
// itself (also an existing one) for this user only; a failure to create it
// is ignored (later file operations report their own errors).
std::filesystem::path prepare_data_dir();

}  // namespace vm
