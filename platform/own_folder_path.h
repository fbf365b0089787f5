// Making and finding a folder that holds this user's own files through a
// path no other account can redirect. Another account that owns a link on
// the way, or that can change a folder on the way (add, rename or remove
// names in it), could point the path at a folder of its own, at once or at
// any later moment. So the path is followed one name at a time, as the
// system follows it, and checked as ssh checks a key folder's: no link on the
// way may belong to another account, and no folder on the way may be one
// that another account can change, except a sticky folder (such as /tmp),
// where only the owner of a name can rename or remove it, as long as the
// name on the way is this user's own (or the administrator's). Who owns the
// folder itself is the caller's question. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vm {

struct PathRefusal {
  enum class Why { LinkOfAnotherAccount, FolderOthersCanChange };
  Why why;
  std::filesystem::path where;  // the link, or the folder that others can change
};

struct OwnFolderPath {
  // The path with every link resolved and without "." or "..": the one to
  // use from here on. Where a name on the way is missing and cannot be made,
  // or is not a folder, the rest of the path follows it as it stands.
  std::filesystem::path real;
  // Set when something on the way lets another account redirect the path;
  // nothing is made past it.
  std::optional<PathRefusal> refused;
};

// Follows `path` (made absolute against the working folder) and makes every
// missing folder as the walk reaches it, so nothing is made through a name
// that was not checked first: the last with permissions 0700, those above
// with 0777 less the umask. A failure to make one is left to the operations
// that will use it, and so is a path with more links than the system
// follows.
OwnFolderPath make_own_folder_path(const std::filesystem::path& path);

}  // namespace vm
