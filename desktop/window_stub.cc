#include "desktop/window.h"

namespace desktop {

// The window is not built yet: the application runs on the headless loop.
std::unique_ptr<Backend> make_window_backend() { return nullptr; }

}  // namespace desktop
