// Wall-clock time as whole Unix seconds. A clock set before 1970 reads 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace vm {

// Seconds since 1970-01-01 UTC of the given instant, or 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// Now.
inline std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace vm
