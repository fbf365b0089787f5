#include "engine/credentials.h"

#include <filesystem>

#include "platform/paths.h"

namespace vm {

bool credentials_configured() {
  const auto dir = app_data_dir();
  for (const char* name : {"configured", "credentials.json"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir / name, ec)) return true;
  }
  return false;
}

}  // namespace vm
