// Where the user's folders are, from the environment. Read anew on every
// call; callers that must stay fixed for a run (the data folder) keep a copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The variable's value when it is set and valid text (UTF-8 here).
std::optional<std::string> env_text(const char* name);

// HOME, else USERPROFILE, else ".".
std::filesystem::path home_dir();

// The folder where this system keeps the user's application data, the part
// that APPDATA plays on Windows: XDG_DATA_HOME when it is an absolute path,
// else the home folder followed by ".local/share".
std::filesystem::path user_data_home();

// APPDATA when it is set and valid text, else user_data_home(), followed by
// the product's name: the data folder, where the engine also keeps its
// access token and its credential markers, and home of the web view's
// profile.
std::filesystem::path app_data_dir(std::string_view product);

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace vm
