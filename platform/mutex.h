// A mutex that Clang's thread-safety analysis knows as a capability
// (platform/thread_annotations.h): code that locks it, and data it guards,
// can be checked by the compiler. It has no poisoned state, like the
// standard mutex it wraps; any thread may lock it, the locking thread
// unlocks it.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace vm {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds the mutex where only the type
  // of a scoped lock proves it; checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

}  // namespace vm
