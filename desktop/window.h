// The real window of the desktop framework (GTK 3 + WebKitGTK here).
#pragma once

#include "desktop/app.h"

namespace desktop {

// The platform's window backend, or none when no display can be opened.
std::unique_ptr<Backend> make_window_backend();

// A small native message box with one button, shown until the user closes
// it; nothing when no display can be opened. Main thread, before any window.
void show_message_box(const std::string& title, const std::string& text);

}  // namespace desktop
