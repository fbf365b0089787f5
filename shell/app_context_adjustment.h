// The one place where a program may change the compiled-in context before
// its application is built. The release program changes nothing
// (release_adjustment.cc); the update tests' program points the update
// facility at the test's own feed (tests/desktop/update_test_adjustment.cc).
// Called once by main, on the main thread, before the application exists.
#pragma once

#include "desktop/app_context.h"

namespace vm {

void adjust_app_context(desktop::AppContext& context);

}  // namespace vm
