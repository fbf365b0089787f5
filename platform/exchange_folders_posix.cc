#include "platform/exchange_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/handle.h"

namespace vm {

Result<void> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_os_error_text());
  auto aside = a;
  aside += ".exchange";
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0 &&
      ::rename(a.c_str(), aside.c_str()) != 0)
    return fail(last_os_error_text());
  if (::rename(b.c_str(), a.c_str()) != 0) {
    std::string why = last_os_error_text();
    ::rename(aside.c_str(), a.c_str());
    return fail(why);
  }
  if (::rename(aside.c_str(), b.c_str()) != 0) {
    // `a` is already the new folder; the old one stays under the aside name.
    return fail(last_os_error_text());
  }
  return {};
}

Result<void> sync_file_system(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace vm
