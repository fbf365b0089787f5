// Protecting a small secret for the current user, so that a copy of the data
// folder is useless to another account or on another machine.
//
// Windows uses the system's data protection for the current user. Here the
// secret is sealed with authenticated encryption under a key derived from a
// random per-user key file (kept outside the data folder, mode 0600, in the
// user's configuration folder), the machine id and the user id.
// Thread-safe; every call reads the key anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

// The sealed bytes; on failure (no key could be made) the reason.
Result<std::string> protect_for_user(std::string_view plain);

// The plain bytes, or none when the blob was not sealed by this user here.
std::optional<std::string> unprotect_for_user(std::string_view sealed);

}  // namespace vm
