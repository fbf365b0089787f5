// Wall-clock time as whole Unix seconds. A clock set before 1970 reads 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace vm {

// Seconds since 1970-01-01 UTC of the given instant, or 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// The same for a Windows file time (100 ns ticks since 1601-01-01 UTC).
std::uint64_t unix_seconds_from_filetime(std::uint64_t ticks);

// Now.
inline std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace vm
