#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vm {

void* SharedLibrary::find(const char* name) const { return dlsym(handle_, name); }

Result<SharedLibrary> load_shared_library(const std::string& file_name) {
  // Never closed: what it hands out is called until the process ends.
  void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(why ? why : file_name);
  }
  return SharedLibrary(handle);
}

}  // namespace vm
