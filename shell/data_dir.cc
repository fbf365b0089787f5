#include "shell/data_dir.h"

#include "platform/paths.h"

namespace vm {

std::filesystem::path resolve_data_dir() {
  if (auto appdata = env_text("APPDATA")) return std::filesystem::path(*appdata) / "Velmarin";
  return home_dir() / "AppData" / "Roaming" / "Velmarin";
}

std::filesystem::path prepare_data_dir() {
  auto dir = resolve_data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

}  // namespace vm
