/*
 * Answers questions about names mostly through lstat, so that a link is judged as itself, and
 * compares owners with the effective user id. When a lookup fails, the yes-or-no checks give the
 * careful answer: not runnable, writable by others, another's. writable_by_others leans on
 * is_own_group, which asks the user and group databases, and does so only for a folder whose group
 * may write.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/os_error.h"

namespace vm {
namespace {

// The user's name, none when the account database has no entry.
std::optional<std::string> own_user_name() {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  // A missing entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
  // tested. The name lies in `buffer` and is copied before that goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

// Whether `gid` is this user's own group: the user's primary group, named
// after the user, and listing no other account as a member.
bool is_own_group(gid_t gid) {
  // Each false here makes writable_by_others count a group-writable folder as open to others.
  if (gid != ::getegid()) return false;
  const auto user = own_user_name();
  if (!user) return false;
  std::vector<char> buffer(65536);
  group entry{}, *found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (*user != found->gr_name) return false;
  for (char** member = found->gr_mem; member && *member; ++member)
    if (*user != *member) return false;
  return true;
}

}  // namespace

Result<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  FileStatus status;
  if (S_ISREG(st.st_mode)) status.kind = FileStatus::Kind::File;
  else if (S_ISDIR(st.st_mode)) status.kind = FileStatus::Kind::Folder;
  else if (S_ISLNK(st.st_mode)) status.kind = FileStatus::Kind::Link;
  status.permissions = st.st_mode & 07777;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  return status;
}

bool can_change_folder(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Mode 0655 fails whoever asks, since the owner's execute bit is missing.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
         ::access(path.c_str(), X_OK) == 0;
}

Result<void> set_permissions(const std::filesystem::path& path, unsigned permissions) {
  // Opened first, so that a link put at the name is refused, not followed.
  OwnedHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The mask drops file type bits: 0100755 becomes 0755.
  if (!file.valid() || ::fchmod(file.get(), permissions & 07777) != 0) return fail(last_os_error_text());
  return {};
}

bool writable_by_others(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return true;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
  // A root-owned folder of mode 1777 ends here with true.
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && !is_own_group(st.st_gid);
}

bool owned_by_another_account(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return st.st_uid != 0 && st.st_uid != ::geteuid();
}

}  // namespace vm
