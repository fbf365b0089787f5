// The asset table of the web folder this program was built with. Defined by
// the source that the build step generates, so a test program can link the
// table of a fixture folder in its place.
#pragma once

#include <memory>

#include "desktop/app_context.h"

namespace vm {

// A new table value over the compiled-in data; the caller owns it.
std::unique_ptr<desktop::AssetTable> embedded_assets();

}  // namespace vm
