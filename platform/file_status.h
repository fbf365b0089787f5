// What the file system says about one name, asked without following a
// link there: its kind, its permission bits, its identity (device and
// inode) and who may change it. The update's install tree is checked and
// moved by these facts. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace vm {

struct FileStatus {
  enum class Kind { File, Folder, Link, Other };
  Kind kind = Kind::Other;
  unsigned permissions = 0;  // the mode's permission bits, 07777 at most
  std::uint64_t device = 0;  // the file system it lives on
  std::uint64_t inode = 0;   // its number there
};

// The status of `path` itself (a link is described, not followed). On
// failure answers the OS text.
Result<FileStatus> file_status(const std::filesystem::path& path);

// Whether this user may change what the folder holds (create, rename and
// remove names in it), as the system decides.
bool can_change_folder(const std::filesystem::path& folder);

// Whether `path` is a regular file, not a link, that this user may run.
bool is_runnable_file(const std::filesystem::path& path);

// Sets the permission bits of the folder, or of a file this user may read,
// at `path` (a link there is refused, not followed). On failure answers the
// OS text.
Result<void> set_permissions(const std::filesystem::path& path, unsigned permissions);

// Whether an account other than this user and the system's administrator
// can add, rename or remove names in the folder: another account owns it,
// any account may write to it (even with the sticky bit, another account
// can put a name of its own there first), or its group may and that group
// is not this user's own (the group named after the user, with no member
// but the user). A folder that cannot be looked at counts as writable by
// others.
bool writable_by_others(const std::filesystem::path& folder);

// Whether `path` itself (a link is not followed) belongs to an account
// other than this user and the system's administrator. Something that
// cannot be looked at counts as another's.
bool owned_by_another_account(const std::filesystem::path& path);

}  // namespace vm
