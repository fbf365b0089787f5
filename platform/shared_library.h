// A shared library loaded while the program runs rather than with it, for a
// library that only some runs need. A loaded library stays loaded until the
// process ends, so a function found in it may be called from any thread at
// any later time. Any thread.
#pragma once

#include <string>

#include "platform/result.h"

namespace vm {

class SharedLibrary {
 public:
  // The address of the exported function `name`; nullptr when the library
  // exports none of that name.
  void* find(const char* name) const;

  // The same, as a pointer to a function of type F (which the caller
  // states, as the library's header declares it).
  template <class F>
  F find_function(const char* name) const {
    return reinterpret_cast<F>(find(name));
  }

 private:
  friend Result<SharedLibrary> load_shared_library(const std::string& file_name);
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Loads the library `file_name` as the system's loader looks it up, its
// symbols resolved at once and kept to its own users. On failure the
// loader's own text.
Result<SharedLibrary> load_shared_library(const std::string& file_name);

}  // namespace vm
