/*
 * Thin wrappers over renameat2 and syncfs that turn a failed call's errno into a Result error.
 */
#include "platform/exchange_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"
#include "platform/os_error.h"

namespace vm {

Result<void> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These three are taken to mean that the exchange itself is unsupported; other errors keep the
  // OS text.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return fail(kNoOneStepExchange);
  return fail(last_os_error_text());
}

Result<void> sync_file_system(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace vm
