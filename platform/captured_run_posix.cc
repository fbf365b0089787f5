#include "platform/captured_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vm {

Result<CapturedRun> run_captured(SpawnOptions options) {
  options.in = Stdio::null();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  options.err_to_out = false;
  Result<Child> child = spawn_process(std::move(options));
  if (!child) return std::move(child).take_error();

  CapturedRun run;
  pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  run.exit_code = child->wait();
  return run;
}

}  // namespace vm
