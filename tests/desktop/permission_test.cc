// The permission check over a grant with exact and wildcard window patterns.
#include <gtest/gtest.h>

#include "desktop/permission_check.h"

namespace desktop {
namespace {

// Checks the permission lookup against two entries, each pairing a command with a window pattern.
// Both halves must match within one entry: window:title is refused in main, though main stands in
// the other. Names compare whole and by case, so Main and event:listen:x fail, while tool-*
// matches tool-1.
TEST(PermissionCheck, CommandAndWindowMustBothMatch) {
  const std::vector<Permission> grant = {{"event:listen", "main"}, {"window:title", "tool-*"}};
  struct Case {
    const char* command;
    const char* window;
    bool granted;
  };
  const Case cases[] = {
      {"event:listen", "main", true},   {"event:listen", "Main", false}, {"event:listen", "other", false},
      {"event:listen", "", false},      {"event:emit", "main", false},   {"event:listen:x", "main", false},
      {"window:title", "tool-1", true}, {"window:title", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission_granted(grant, c.command, c.window), c.granted) << c.command << " " << c.window;
  EXPECT_EQ(permission_refused_text("window:set_size", "main"),
            "command window:set_size is not allowed in window main");
}

}  // namespace
}  // namespace desktop
