// The default window icon: the mascot, a dark purple head on a white rounded
// tile, 32 × 32 RGBA (rows from the top, 4,096 bytes).
#pragma once

#include "desktop/context.h"

namespace vm {

// Always the same image; drawn from the shapes below, nothing is read.
desktop::Icon default_window_icon();

}  // namespace vm
