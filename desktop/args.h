// Argument readers for commands: each takes one key out of the call's JSON
// object. A missing key or a value of another JSON type is refused with a
// sentence that names the command and the key; the command then runs nothing.
#pragma once

#include <string>
#include <string_view>

#include "desktop/invoke.h"
#include "platform/result.h"

namespace desktop {

vm::Result<std::string> arg_text(const Invoke& call, std::string_view key);
// Any JSON number, integral or not.
vm::Result<double> arg_number(const Invoke& call, std::string_view key);
vm::Result<bool> arg_bool(const Invoke& call, std::string_view key);

}  // namespace desktop
