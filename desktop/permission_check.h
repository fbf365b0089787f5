// Whether the page may call a built-in command of the framework: only when
// the compiled-in grant holds an entry for it whose window pattern matches
// the calling window's label. The caller has already made sure that the call
// comes from the shell's own page; no other origin is granted anything.
#pragma once

#include <string_view>
#include <vector>

#include "desktop/app_context.h"

namespace desktop {

// `command` is "module:command"; a window pattern may use shell wildcards.
bool permission_granted(const std::vector<Permission>& grant, std::string_view command, std::string_view window_label);

// The text a refused built-in command is rejected with.
std::string permission_refused_text(std::string_view command, std::string_view window_label);

}  // namespace desktop
