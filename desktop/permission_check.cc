/*
 * Looks for a grant entry with the exact command name and a window pattern that fits the label; an
 * empty grant refuses everything.
 */
#include "desktop/permission_check.h"

#include <fnmatch.h>

#include <string>

namespace desktop {

bool permission_granted(const std::vector<Permission>& grant, std::string_view command, std::string_view window_label) {
  const std::string label(window_label);
  for (const auto& entry : grant) {
    if (entry.command != command) continue;
    // fnmatch wants C strings, hence the copies; an error counts as no match.
    if (::fnmatch(std::string(entry.window).c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

std::string permission_refused_text(std::string_view command, std::string_view window_label) {
  return "command " + std::string(command) + " is not allowed in window " + std::string(window_label);
}

}  // namespace desktop
