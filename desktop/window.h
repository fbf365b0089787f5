// The real window of the desktop framework (GTK 3 + WebKitGTK here).
#pragma once

#include "desktop/app.h"

namespace desktop {

// The platform's window backend, or none when no display can be opened.
std::unique_ptr<Backend> make_window_backend();

}  // namespace desktop
