// Asking the server again after a lost link: a step whose outcome there is
// not known is tried a bounded number of times, a while apart (the limits'
// resume_tries and resume_every, about a minute in all), before the screen's
// "Check again" is left to try it. Blocking (it sleeps between tries); any
// thread.
#pragma once

#include <algorithm>
#include <thread>

#include "server/server_command_deps.h"

namespace vm {

// Runs `attempt` with the try's number (from 1) until `known` holds for its
// answer or the tries are used up; answers the last answer.
template <class Attempt, class Known>
auto ask_again(const RemoteLimits& limits, Attempt attempt, Known known) -> decltype(attempt(1)) {
  const int tries = std::max(limits.resume_tries, 1);
  for (int i = 1;; ++i) {
    auto answer = attempt(i);
    if (i >= tries || known(answer)) return answer;
    std::this_thread::sleep_for(limits.resume_every);
  }
}

}  // namespace vm
