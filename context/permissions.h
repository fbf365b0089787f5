// The grant of the framework's built-in commands: the framework core's
// default sets plus starting a window drag, resolved when the program is
// built. Every entry is for the shell's own page only (no remote origin is
// granted anything) and for the window labelled "main"; nothing is denied
// explicitly, because nothing else is granted. The shell's own commands need
// no entry.
#pragma once

#include <vector>

#include "desktop/app_context.h"

namespace vm {

// The 93 granted commands as "module:command", in module order.
std::vector<desktop::Permission> permission_grant();

}  // namespace vm
