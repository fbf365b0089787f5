#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace vm {

Result<std::string> read_all(NativeHandle fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> write_all(NativeHandle fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void create_private_dir(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  ::chmod(path.c_str(), 0700);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  auto data = read_all(fd);
  ::close(fd);
  return data;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data || !is_valid_utf8(*data)) return std::nullopt;
  return std::move(data).value();
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace vm
