// The one place where an operating-system error number becomes the text the
// user sees: the system's description, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace vm {

// Text for the given error number (errno on POSIX, GetLastError on Windows).
std::string os_error_text(int code);

// Text for the calling thread's last error number.
std::string last_os_error_text();

// Text for an error code from the standard library's file functions.
std::string os_error_text(const std::error_code& ec);

}  // namespace vm
