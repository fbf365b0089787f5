#include "shell/data_dir.h"

#include <string>
#include <system_error>

#include "context/identity.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

// Refuses the folder `what` at `dir` (followed when it is a link, so a data
// folder kept elsewhere by a link of the user's counts as that folder) when
// it belongs to another account or others may change it. Nothing there, or
// no folder there, is left to the operations that will use it.
Result<void> check_own_folder(const std::string& what, const fs::path& dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(real, ec)) return {};
  const std::string name(kProductName);
  const std::string start = name + " does not start: ";
  if (owned_by_another_account(real))
    return fail(start + "its " + what + " " + dir.string() +
                " belongs to another account, which could read the bots' accounts and put its own files there; give "
                "the folder to this account or remove it, then start " +
                name + " again.");
  if (writable_by_others(real))
    return fail(start + "other accounts on this computer can change its " + what + " " + dir.string() +
                ", so they could put their own files there; make it writable by this account alone, then start " +
                name + " again.");
  return {};
}

}  // namespace

fs::path resolve_data_dir() { return app_data_dir(kProductName); }

Result<fs::path> prepare_data_dir() {
  auto dir = resolve_data_dir();
  // It holds the accounts, the logs and the server key: the user's alone.
  create_private_dir(dir);
  if (Result<void> ours = check_own_folder("data folder", dir); !ours) return std::move(ours).take_error();
  // The server folder keeps the server record and the key that reaches the
  // server. A link there is refused wherever the folder is used; a real
  // folder is made the user's here, or refused as the data folder is.
  const fs::path server = dir / "server";
  std::error_code ec;
  if (fs::symlink_status(server, ec).type() == fs::file_type::directory) {
    fs::permissions(server, fs::perms::owner_all, ec);
    if (Result<void> ours = check_own_folder("server folder", server); !ours) return std::move(ours).take_error();
  }
  return dir;
}

fs::path resolve_app_data_dir() { return app_data_dir(kProductName); }

}  // namespace vm
