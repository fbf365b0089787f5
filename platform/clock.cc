#include "platform/clock.h"

namespace vm {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t ticks) {
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  return ticks < kEpochTicks ? 0 : (ticks - kEpochTicks) / 10000000ULL;
}

}  // namespace vm
