// command_dispatcher: the one handler of every command the page calls. It
// picks the command by its exact name, reads the arguments by key, and runs
// the body inline (main thread), on the blocking pool, or as a task.
// Answers false, leaving the call untouched, for a name it does not know; the
// framework then rejects the call as not found.
#pragma once

#include "desktop/app.h"

namespace vm {

bool command_dispatcher(desktop::AppHandle app, desktop::Invoke& call);

}  // namespace vm
