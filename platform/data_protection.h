// Protecting a small secret for the current user, so that a copy of the data
// folder is useless to another account or on another machine.
//
// Windows uses the system's data protection for the current user. Here the
// secret is sealed with authenticated encryption under a key derived from a
// random per-user key file (kept outside the data folder, mode 0600, in the
// user's configuration folder), the machine id and the user id. Each program
// has its own key, in the folder of its name there:
//
//   <$XDG_CONFIG_HOME or ~/.config>/<program>/data-protection.key
//
// where `program` is a plain file name given by the caller (the program's
// name in lower case). Thread-safe; every call reads the key anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

// The sealed bytes; on failure (no key could be made, or something that is
// no key holds its name, which is then left alone) one sentence.
Result<std::string> protect_for_user(std::string_view program, std::string_view plain);

// The plain bytes, or none when the blob was not sealed by this user here
// or the key cannot be read (a key file that is a link, a FIFO, a device or
// of the wrong size counts as no key; reading it never blocks).
std::optional<std::string> unprotect_for_user(std::string_view program, std::string_view sealed);

// Whether the bytes have the form that protect_for_user gives, whoever
// sealed them and whether or not they open here.
bool looks_sealed(std::string_view bytes);

}  // namespace vm
