/*
 * Looks for each marker in turn and stops at the first hit; a lookup error counts as absent.
 */
#include "engine/credentials.h"

#include "shared/engine_files.h"

namespace vm {

bool credentials_configured(const std::filesystem::path& app_data_dir) {
  for (std::string_view name : kCredentialMarkers) {
    std::error_code ec;
    if (std::filesystem::exists(app_data_dir / name, ec)) return true;
  }
  return false;
}

}  // namespace vm
