// Threads with a stack size of our choosing, for the few threads whose work
// needs more (or less) than the platform's default. A failure to start one
// is answered, never thrown.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/result.h"

namespace vm {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it
// to end. On failure to start, answers the OS text and `body` never runs.
Result<void> run_on_own_thread(std::size_t stack_bytes, std::function<void()> body);

// Starts `body` on a new detached thread with a stack of `stack_bytes`;
// nobody waits for it. On failure to start, answers the OS text and `body`
// never runs.
Result<void> start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace vm
