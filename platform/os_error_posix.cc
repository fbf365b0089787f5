/*
 * Formats errno values through strerror, with the number appended.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace vm {

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno values on POSIX; strerror would give another category's
  // number an unrelated text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vm
