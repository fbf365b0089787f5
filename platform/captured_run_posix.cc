#include "platform/captured_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vm {

Result<CapturedRun> run_captured(SpawnOptions options, const CaptureLimits& limits) {
  options.in = Stdio::null();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  options.err_to_out = false;
  const bool own_group = options.group != ProcessGroup::Inherit;
  Result<Child> child = spawn_process(std::move(options));
  if (!child) return std::move(child).take_error();

  using Clock = std::chrono::steady_clock;
  const bool limited = limits.time_limit.has_value();
  const auto deadline = Clock::now() + limits.time_limit.value_or(std::chrono::milliseconds(0));
  CapturedRun run;
  pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // A child of the program may hold the pipes open after it is gone,
        // so nothing more is read once the time is up.
        run.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        const std::size_t room = limits.output_limit - std::min(limits.output_limit, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
        if (limits.end_past_limit && static_cast<std::size_t>(got) > room) run.cut = true;
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (run.cut) break;
  }
  if (!run.timed_out && !run.cut && (limited || own_group)) {
    // Both outputs ended, but the program itself may still run. It is not
    // reaped here, so its group's id stays its own for the kill below.
    while (!child->has_ended()) {
      if (limited && Clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      ::usleep(10000);
    }
  }
  if (own_group) child->kill_group();
  else if (run.timed_out || run.cut) child->kill();
  run.exit_code = child->wait();
  return run;
}

Result<StreamedRun> run_streamed(SpawnOptions options, OwnedHandle output,
                                 std::optional<std::chrono::milliseconds> time_limit,
                                 const std::function<bool(std::string_view)>& on_output) {
  Result<Child> child = spawn_process(std::move(options));
  if (!child) return std::move(child).take_error();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
  auto left_ms = [&]() -> int {
    if (!time_limit) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  StreamedRun run;
  auto end_it = [&](bool& why) {
    why = true;
    child->kill();
  };
  char buf[65536];
  for (;;) {
    const int wait_ms = left_ms();
    if (wait_ms == 0) {
      // A child of the program may hold the pipe open after it is gone, so
      // nothing more is read once the time is up.
      end_it(run.timed_out);
      break;
    }
    pollfd fd{output.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline is looked at above
    const ssize_t got = ::read(output.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!on_output(std::string_view(buf, static_cast<std::size_t>(got)))) {
      end_it(run.stopped);
      break;
    }
  }
  output.reset();
  if (time_limit && !run.timed_out && !run.stopped) {
    // The output ended, but the program itself may still run.
    for (;;) {
      if (auto code = child->try_wait()) {
        run.exit_code = *code;
        return run;
      }
      if (left_ms() == 0) {
        end_it(run.timed_out);
        break;
      }
      ::usleep(10000);
    }
  }
  run.exit_code = child->wait();
  return run;
}

}  // namespace vm
