#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vm {

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  OwnedHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!file.valid()) return fail(last_os_error_text());
  // Each open is its own holder, so a second take in this process waits its
  // turn like one in another process.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(last_os_error_text());
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace vm
