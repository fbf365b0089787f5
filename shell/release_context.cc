#include "shell/program_context.h"

namespace vm {

// A release runs on its compiled-in configuration alone.
void adjust_context(desktop::AppContext&) {}

}  // namespace vm
