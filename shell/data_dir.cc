#include "shell/data_dir.h"

#include "context/identity.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vm {

std::filesystem::path resolve_data_dir() { return app_data_dir(kProductName); }

std::filesystem::path prepare_data_dir() {
  auto dir = resolve_data_dir();
  // It holds the accounts, the logs and the server key: the user's alone.
  create_private_dir(dir);
  return dir;
}

std::filesystem::path resolve_app_data_dir() { return app_data_dir(kProductName); }

}  // namespace vm
