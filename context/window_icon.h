// The default window icon: the application icon (context/icon.svg, the
// mascot's dark purple head on a white rounded tile) rendered at build time
// at 32 × 32, RGBA (rows from the top, 4,096 bytes).
#pragma once

#include "desktop/app_context.h"

namespace vm {

// Always the same image; nothing is read at run time.
desktop::Icon default_window_icon();

}  // namespace vm
