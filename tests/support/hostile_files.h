// Test support: what another process could leave in the data folder in
// place of one of its small files — a FIFO, a huge file, a link — and a
// guard that keeps a reader or writer blocked on a FIFO from hanging the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "tests/support/wait.h"

namespace vm::testing {

// A FIFO that nobody writes to: opening it for reading blocks.
inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A file of `size` zero bytes that takes no room on disk.
inline void make_huge_file(const std::filesystem::path& path, std::uint64_t size) {
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Runs `read` on its own thread and answers its result. A read that does
// not block returns at once; one that has not returned within a test's whole
// wait (kWaitLimit, however busy the machine) is taken to be blocked on the
// FIFO at `fifo`: the test fails, and the FIFO is opened at both ends and
// closed until the blocked reader or writer has returned.
template <class Read>
auto without_blocking(const std::filesystem::path& fifo, Read read) -> decltype(read()) {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << fifo << " blocked on a FIFO: it had not returned after " << kWaitLimit.count()
                  << " ms";
    // A reader may open it more than once: release each open in turn.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // The read end releases a blocked writer, the write end a blocked reader.
      int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      if (reader >= 0) ::close(reader);
    }
  }
  return result.get();
}

}  // namespace vm::testing
