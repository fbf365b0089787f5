#include "shell/data_dir.h"

#include <string>
#include <system_error>

#include "context/identity.h"
#include "platform/file_status.h"
#include "platform/own_folder_path.h"
#include "platform/paths.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

const std::string kProduct(kProductName);
const std::string kNoStart = kProduct + " does not start: ";

// Makes the folder `what` at `real` (a path without links) the user's
// alone, also when an earlier version left it open to others, or refuses it
// when it belongs to another account or others may still change it; `shown`
// is the path the user knows it by. No folder there is left to the
// operations that will use it.
Result<void> make_own_folder_private(const std::string& what, const fs::path& real, const fs::path& shown) {
  std::error_code ec;
  if (fs::symlink_status(real, ec).type() != fs::file_type::directory) return {};
  if (owned_by_another_account(real))
    return fail(kNoStart + "its " + what + " " + shown.string() +
                " belongs to another account, which could read the bots' accounts and put its own files there; give "
                "the folder to this account or remove it, then start " +
                kProduct + " again.");
  (void)set_permissions(real, 0700);
  if (writable_by_others(real))
    return fail(kNoStart + "other accounts on this computer can change its " + what + " " + shown.string() +
                ", so they could put their own files there; make it writable by this account alone, then start " +
                kProduct + " again.");
  return {};
}

// The refusal of a data folder that another account could redirect.
std::string redirectable(const PathRefusal& refused, const fs::path& dir) {
  if (refused.why == PathRefusal::Why::LinkOfAnotherAccount)
    return kNoStart + "its data folder " + dir.string() + " is reached through the link " + refused.where.string() +
           ", which belongs to another account that could point it at a folder of its own; remove the link, then "
           "start " +
           kProduct + " again.";
  return kNoStart + "other accounts on this computer can change the folder " + refused.where.string() +
         " on the way to its data folder " + dir.string() +
         ", so they could put a folder of their own in its place; make that folder writable by this account alone, "
         "then start " +
         kProduct + " again.";
}

}  // namespace

fs::path resolve_data_dir() { return app_data_dir(kProductName); }

Result<fs::path> prepare_data_dir() {
  const fs::path dir = resolve_data_dir();
  // Followed and made one name at a time, so that no link or folder of
  // another account's on the way can send it elsewhere, now or later; from
  // here on the real path is the data folder.
  const OwnFolderPath walked = make_own_folder_path(dir);
  if (walked.refused) return fail(redirectable(*walked.refused, dir));
  const fs::path real = walked.real;
  // It holds the accounts, the logs and the server key: the user's alone.
  if (Result<void> ours = make_own_folder_private("data folder", real, dir); !ours) return std::move(ours).take_error();
  // The server folder keeps the server record and the key that reaches the
  // server. A link there is refused wherever the folder is used; a real
  // folder is made the user's here, or refused as the data folder is.
  if (Result<void> ours = make_own_folder_private("server folder", real / "server", dir / "server"); !ours)
    return std::move(ours).take_error();
  return real;
}

Result<std::optional<FileLock>> claim_data_dir(const fs::path& data_dir) {
  auto lock = try_lock_file(data_dir / "supervisor.lock");
  if (!lock) return std::optional<FileLock>();
  if (!*lock)
    return fail(kProduct + " is already running on the data folder " + data_dir.string() +
                ", started from another session (another login, ssh, cron or su); quit it there, then start " +
                kProduct + " again.");
  return std::move(lock).value();
}

fs::path resolve_app_data_dir() { return app_data_dir(kProductName); }

fs::path resolve_app_data_dir(const fs::path& data_dir) {
  fs::path dir = resolve_app_data_dir();
  return dir == resolve_data_dir() ? data_dir : dir;
}

}  // namespace vm
