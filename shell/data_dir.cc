#include "shell/data_dir.h"

#include "platform/paths.h"

namespace vm {

std::filesystem::path resolve_data_dir() {
  return app_data_dir();
}

std::filesystem::path prepare_data_dir() {
  auto dir = resolve_data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

}  // namespace vm
