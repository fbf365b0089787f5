#include "engine/credentials.h"

namespace vm {

bool credentials_configured(const std::filesystem::path& app_data_dir) {
  for (const char* name : {"configured", "credentials.json"}) {
    std::error_code ec;
    if (std::filesystem::exists(app_data_dir / name, ec)) return true;
  }
  return false;
}

}  // namespace vm
