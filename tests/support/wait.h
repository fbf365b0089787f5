// Waiting in the C++ suites. A test never sleeps for "the other side is
// done": it polls the condition it needs, under a deadline generous enough
// for a machine running several times more work than it has cores, and when
// the deadline passes it fails naming what it waited for and what it saw
// last. Any thread may call these; each wait polls on the caller's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vm::testing {

// The deadline of a wait for something that takes well under a second on an
// idle machine.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(120);
// The same deadline in whole seconds, for limits counted in seconds (a
// product setting, a command-line option, a shell loop).
inline constexpr std::chrono::seconds kWaitLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit);

// Polls `check` every `interval` until it answers true; answers true then.
// When `limit` passes first, adds a failure "timed out after N ms waiting for
// WHAT" (with "; last seen: " and `seen()` when given) and answers false, so
// a caller writes ASSERT_TRUE(wait_until(...)).
template <class Check>
[[nodiscard]] bool wait_until(std::string_view what, Check&& check, std::chrono::milliseconds limit = kWaitLimit,
                              const std::function<std::string()>& seen = {},
                              std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(interval);
  }
  std::string message = "timed out after " + std::to_string(limit.count()) + " ms waiting for " + std::string(what);
  if (seen) message += "; last seen: " + seen();
  ADD_FAILURE() << message;
  return false;
}

}  // namespace vm::testing
