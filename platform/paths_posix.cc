/*
 * Derives the user's folders from environment variables, each with a fallback for when one is
 * unset or not UTF-8; no folder is created or checked for existence.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

#include "platform/self.h"
#include "platform/utf8.h"

namespace vm {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  return ".";
}

std::filesystem::path user_data_home() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
  return home_dir() / ".local" / "share";
}

// With APPDATA and XDG_DATA_HOME unset and HOME=/home/u, product "p" gives /home/u/.local/share/p.
std::filesystem::path app_data_dir(std::string_view product) {
  if (auto appdata = env_text("APPDATA")) return std::filesystem::path(*appdata) / product;
  return user_data_home() / product;
}

std::filesystem::path executable_dir() {
  if (auto exe = executable_path()) return exe->parent_path();
  // With an error code passed, current_path answers an empty path on failure instead of throwing.
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

}  // namespace vm
