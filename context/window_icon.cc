#include "context/window_icon.h"

#include <cstdint>
#include <iterator>

namespace vm {

// The 32 × 32 rendering of the application icon, made at build time.
extern const std::uint8_t kWindowIconRgba[32 * 32 * 4];

desktop::Icon default_window_icon() {
  return {32, 32, std::vector<std::uint8_t>(std::begin(kWindowIconRgba), std::end(kWindowIconRgba))};
}

}  // namespace vm
