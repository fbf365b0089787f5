#include "shell/app_context_adjustment.h"

namespace vm {

// A release runs on its compiled-in configuration alone.
void adjust_app_context(desktop::AppContext&) {}

}  // namespace vm
