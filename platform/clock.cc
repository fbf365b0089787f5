/*
 * Converts a clock instant to unsigned whole seconds, rounding down.
 */
#include "platform/clock.h"

namespace vm {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  // Cast unchecked, -1 would wrap to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vm
