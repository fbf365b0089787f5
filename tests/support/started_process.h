// Test support: signalling only what a test started. A process id is reused
// by the system once its process has been reaped, so a number read from a
// pid file or a process listing may name someone else's program by the time
// a test acts on it. A test therefore records the id together with the
// process's start time (/proc/PID/stat) when it learns of the process, and
// every signal goes through signal_started, which pins the id (a pidfd),
// checks the start time again and only then signals. A process the test
// holds as a `Child` needs none of this: its id stays reserved until the
// Child reaps it. Header only, so fixture programs that link nothing else can
// use it; any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace vm::testing {

struct StartedProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

namespace started_process_detail {

struct Stat {
  char state = '?';
  std::uint64_t start_time = 0;
};

// The state and start time of `pid`; none when there is no such process. The
// name may hold blanks and parentheses, so fields are counted after the last
// ')': state is the first there, the start time the twentieth.
// The file is read with read(2): a process that ends between the open and
// the read makes the read fail with ESRCH, which reads as no process here,
// where a stream buffer would throw it out of the caller.
inline std::optional<Stat> read_stat(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  Stat stat;
  std::string skipped;
  fields >> stat.state;
  for (int i = 2; i < 20; ++i) fields >> skipped;
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

}  // namespace started_process_detail

// The process `pid` names now, to be signalled later; none when it has
// already ended (a zombie counts as ended).
inline std::optional<StartedProcess> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = started_process_detail::read_stat(pid);
  if (!stat || stat->state == 'Z') return std::nullopt;
  return StartedProcess{pid, stat->start_time};
}

// Whether the process still runs (not ended, not a zombie) under its id.
inline bool still_running(const StartedProcess& who) {
  auto now = identify_process(who.pid);
  return now && now->start_time == who.start_time;
}

enum class SignalReach { Process, Group };

// Sends `sig` to the process, or to the process group it leads, while it is
// still the process identified; answers whether it was sent. A group is
// signalled only while its leader still runs: a group id cannot pass to
// another group as long as its leader lives.
inline bool signal_started(const StartedProcess& who, int sig, SignalReach reach = SignalReach::Process) {
  const int pin = static_cast<int>(::syscall(SYS_pidfd_open, who.pid, 0));
  if (!still_running(who)) {
    if (pin >= 0) ::close(pin);
    return false;
  }
  bool sent;
  if (reach == SignalReach::Group) sent = ::kill(-who.pid, sig) == 0;
  else if (pin >= 0) sent = ::syscall(SYS_pidfd_send_signal, pin, sig, nullptr, 0) == 0;
  else sent = ::kill(who.pid, sig) == 0;
  if (pin >= 0) ::close(pin);
  return sent;
}

}  // namespace vm::testing
