// Open files, pipes and sockets as our interfaces pass them: NativeHandle is
// a POSIX file descriptor, and OwnedHandle owns one and closes it when it
// goes out of scope. This header is the POSIX one, the only one there is; a
// Windows port would give NativeHandle its own type (a HANDLE) here. Code
// outside platform/ only moves handles on and hands them back to
// platform/ functions, so it never depends on which.
#pragma once

#include <unistd.h>

#include <utility>

namespace vm {

using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, kNoHandle));
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  NativeHandle get() const { return handle_; }
  bool valid() const { return handle_ >= 0; }
  NativeHandle release() { return std::exchange(handle_, kNoHandle); }
  void reset(NativeHandle handle = kNoHandle) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = handle;
  }

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace vm
