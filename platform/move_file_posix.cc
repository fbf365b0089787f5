#include "platform/move_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vm {

Result<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error_text());
  // A file system without the flag: a hard link claims the name atomically.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
  ::unlink(from.c_str());
  return {};
}

}  // namespace vm
