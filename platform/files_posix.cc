/*
 * Reads and writes whole files through POSIX descriptors. Data-folder reads go through
 * open_regular_for_reading and writes through open_for_writing; both open first and then check the
 * descriptor, so what was checked is what gets read or written even if the name changes hands
 * meanwhile. read_file and open_for_reading make no such check and follow links. Reads and writes
 * interrupted by a signal are retried.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace vm {

Result<std::size_t> read_some(NativeHandle fd, char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

Result<std::string> read_all(NativeHandle fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return std::move(n).take_error();
    // Zero bytes means the end of a file, or for a pipe that its last write end was closed.
    if (*n == 0) return data;
    data.append(buf, *n);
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
    // A write may take only a part: when 4096 of 10000 bytes were taken, the next round starts at
    // offset 4096 with 5904 left.
    done += static_cast<size_t>(n);
  }
  return {};
}

void create_private_dir(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload reports OS errors without throwing. Parents made here get the default
  // mode; only the last folder is set to 0700.
  std::filesystem::create_directories(path, ignored);
  ::chmod(path.c_str(), 0700);
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  auto data = read_all(fd);
  ::close(fd);
  return data;
}

namespace {

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<OwnedHandle> open_for_reading(const std::filesystem::path& path) {
  OwnedHandle fd(open_retrying(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return fail(last_os_error_text());
  return fd;
}

namespace {

// A data-folder file opened for reading: no link followed, and O_NONBLOCK so
// that opening a FIFO nobody writes to, or a device, returns at once instead
// of waiting; fstat then tells it from a regular file.
Result<OwnedHandle> open_regular_for_reading(const std::filesystem::path& path) {
  OwnedHandle fd(open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  if (!is_regular(fd.get())) return fail(path.string() + " is not a regular file");
  return fd;
}

}  // namespace

Result<std::string> read_small_file_or_error(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return std::move(opened).take_error();
  OwnedHandle fd = std::move(opened).value();
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return data;
    // Counts the bytes really read instead of a size asked beforehand, so a file that grows during
    // the read still stops at the bound. With a limit of 65536, eight full chunks of 8192 pass and
    // one byte more is refused.
    if (data.size() + static_cast<size_t>(n) > limit)
      return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  Result<std::string> data = read_small_file_or_error(path, limit);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  auto fd = open_regular_for_reading(path);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t from, std::size_t limit) {
  auto fd = open_regular_for_reading(path);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file now shorter than `from` was replaced or emptied: its end is all there is.
  std::uint64_t start = from <= size ? from : 0;
  // With `from` 100, size 1000 and limit 300, start moves from 100 to 700. With `from` 1000 and
  // size 400, it falls to 0 and then moves to 100. When `from` equals the size, the answer is an
  // empty string, not none.
  if (size - start > limit) start = size - limit;
  std::string data(static_cast<std::size_t>(size - start), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd->get(), data.data() + done, data.size() - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shortened meanwhile
    done += static_cast<std::size_t>(n);
  }
  // The string was sized by fstat's answer; this cuts off the zero bytes that were never filled if
  // the file shrank.
  data.resize(done);
  return data;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t limit) {
  auto data = read_small_file(path, limit);
  if (!data || !is_valid_utf8(*data)) return std::nullopt;
  return data;
}

Result<OwnedHandle> open_for_writing(const std::filesystem::path& path, OpenFor how, unsigned permissions) {
  // Not O_TRUNC: a FIFO or device must be recognised before anything is done
  // to it; the file is emptied once it is known to be a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how == OpenFor::Append) flags |= O_APPEND;
  // Together with O_CREAT this fails on any existing name, a dangling link included.
  if (how == OpenFor::CreateNew) flags |= O_EXCL;
  // The permissions count only for a file made here, less the bits the umask takes away; an
  // existing file keeps its mode.
  OwnedHandle fd(open_retrying(path, flags, static_cast<mode_t>(permissions)));
  if (!fd.valid()) return fail(last_os_error_text());
  if (!is_regular(fd.get())) return fail(path.string() + " is not a regular file");
  if (how == OpenFor::Replace && ::ftruncate(fd.get(), 0) != 0) return fail(last_os_error_text());
  // Writes to a regular file never block; the flag would only mislead later users.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  auto fd = open_for_writing(path, OpenFor::Replace);
  if (!fd) return std::move(fd).take_error();
  if (auto written = write_all(fd->get(), text); !written) return written;
  // Closed by hand because close can still report a write error, which the destructor would drop.
  // release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd->release()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace vm
