// A lock that one holder at a time has, across processes: a lock file held
// with flock() for as long as its FileLock lives (and given up by the system
// when the holder ends, however it ends). The descriptor is close-on-exec,
// so a program that restarts itself gives the lock up. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/handle.h"
#include "platform/result.h"

namespace vm {

class FileLock {
 public:
  explicit FileLock(OwnedHandle file) : file_(std::move(file)) {}

 private:
  OwnedHandle file_;
};

// Takes the lock on `path` (the file is made, mode 0600, when missing; a link
// there is refused) without waiting. None when another holder has it, also
// one in this process; on failure the OS text.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace vm
