// Where the user's folders are, from the environment. Read anew on every
// call; callers that must stay fixed for a run (the data folder) keep a copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vm {

// The variable's value when it is set and valid text (UTF-8 here).
std::optional<std::string> env_text(const char* name);

// HOME, else USERPROFILE, else ".".
std::filesystem::path home_dir();

// APPDATA, else the home folder itself, followed by "Velmarin": where the
// engine keeps its access token and its credential markers.
std::filesystem::path app_data_dir();

// The user's local application-data folder, home of the web view's profile:
// XDG_DATA_HOME, else the home folder followed by ".local/share".
std::filesystem::path user_local_data_dir();

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace vm
