#include "platform/own_folder_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

#include "platform/file_status.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

bool is_sticky(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISVTX);
}

}  // namespace

OwnFolderPath make_own_folder_path(const fs::path& path) {
  fs::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / path;
  }
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> names(relative.begin(), relative.end());
  OwnFolderPath walked{.real = "/", .refused = std::nullopt};
  auto stop_here = [&](fs::path at) {
    for (const fs::path& name : names) at /= name;
    walked.real = at.lexically_normal();
    return walked;
  };
  int links = 0;
  while (!names.empty()) {
    const fs::path name = names.front();
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The path walked so far holds no link, so its parent is the real one.
      walked.real = walked.real.parent_path();
      continue;
    }
    const fs::path next = walked.real / name;
    // A sticky folder keeps a name of the user's the user's, unless the
    // folder's owner is another account, which may remove any name in it.
    const bool open = writable_by_others(walked.real);
    if (open && (!is_sticky(walked.real) || owned_by_another_account(walked.real))) {
      walked.refused = PathRefusal{PathRefusal::Why::FolderOthersCanChange, walked.real};
      return stop_here(next);
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return stop_here(next);
      ::mkdir(next.c_str(), names.empty() ? 0700 : 0777);
      if (::lstat(next.c_str(), &st) != 0) return stop_here(next);
    }
    if (S_ISLNK(st.st_mode)) {
      if (owned_by_another_account(next)) {
        walked.refused = PathRefusal{PathRefusal::Why::LinkOfAnotherAccount, next};
        return stop_here(next);
      }
      if (++links > kMaxLinks) return stop_here(next);
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return stop_here(next);
      const fs::path target_names = target.relative_path();
      names.insert(names.begin(), target_names.begin(), target_names.end());
      if (target.is_absolute()) walked.real = "/";
      continue;
    }
    // In a sticky folder that others can write, a name of another account's
    // is that account's to replace: a link so is refused above, and a
    // folder so is refused as the next folder on the way, or left to the
    // caller's question of who owns the folder itself.
    walked.real = next;
    if (!S_ISDIR(st.st_mode)) return stop_here(next);
  }
  return walked;
}

}  // namespace vm
