// The hooks the framework calls back: setup (starts the start-up launch on
// its own thread), the second-launch hand-over, and the window and run events
// that stop the local engines at shut-down. All run on the main thread.
#pragma once

#include <string>
#include <vector>

#include "desktop/app.h"

namespace vm {

// Starts the detached 2 MiB start-up thread (the engines, then the clean-up
// of an update install a crash cut short); always answers success.
vm::Result<void> setup_hook(desktop::App& app);

// Brings the window "main" back: un-minimise, show, focus (each failure ignored).
void focus_main_window(desktop::AppHandle app, std::vector<std::string> args, std::string cwd);

// Window destroyed: stop the local engines. Every other event is ignored.
void window_event_handler(desktop::AppHandle app, desktop::Window& window, desktop::WindowEvent event);

// Exit requested and exit: stop the local engines (never cancels the exit).
void run_event_handler(desktop::AppHandle app, desktop::RunEvent event);

}  // namespace vm
