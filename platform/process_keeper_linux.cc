#include "platform/process_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/process.h"

namespace vm {
namespace {

// Everything from here to start_keeper runs in the keeper, a fork of a
// process that has other threads: only calls that are safe in a signal
// handler (plain system calls), no allocation, no locks.

void close_range_or_each(unsigned from, unsigned to) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  // A kernel before close_range: one at a time, up to the descriptor limit.
  rlimit limit{};
  unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20
                     ? static_cast<unsigned>(limit.rlim_cur)
                     : 1u << 16;
  for (unsigned fd = from; fd <= to && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the `n` in `keep`, so the keeper
// holds none of this process's pipes, sockets or files open while it waits.
void close_all_but(int* keep, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < static_cast<int>(from)) continue;
    close_range_or_each(from, static_cast<unsigned>(keep[i]) - 1);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  close_range_or_each(from, ~0u);
}

void tell(int fd, int code) {
  const char* bytes = reinterpret_cast<const char*>(&code);
  std::size_t done = 0;
  while (done < sizeof code) {
    const ssize_t put = ::write(fd, bytes + done, sizeof code - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// What read_report answers when the writer ended without a report.
constexpr int kNoReport = -1;

// The start report that `writer`, a child of this process, sends through
// `fd`: its code, or kNoReport when the writer ends without one. A writer
// that is stopped before it has sent one was stopped by the program it had
// started (it may signal its parent's line), so that reads as started (0):
// the watch that follows deals with the stopped writer.
int read_report(int fd, pid_t writer) {
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10);
    if (ready < 0 && errno != EINTR) return kNoReport;
    if (ready > 0) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kNoReport;
      got += static_cast<std::size_t>(n);
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(writer), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == writer)
      return 0;
  }
  return code;
}

// Kills every process whose parent is the keeper, as the kernel lists them.
// False when no list can be had (a kernel without the children file and no
// /proc to search).
bool kill_children_listed() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else {
        if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
  return true;
}

// The same by reading every process's parent from /proc/PID/stat.
bool kill_children_searched(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t got = ::getdents64(dir, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      long pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char path[32] = "/proc/";
      int len = 6;
      for (const char* d = entry->d_name; *d && len < 20; ++d) path[len++] = *d;
      for (const char* s = "/stat"; *s; ++s) path[len++] = *s;
      path[len] = '\0';
      const int stat_fd = ::openat(dir, path + 6, O_RDONLY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      char stat[512];
      const ssize_t n = ::read(stat_fd, stat, sizeof stat);
      ::close(stat_fd);
      // "PID (NAME) STATE PPID ...": the name may hold anything, so the
      // parent is read after the last ')'.
      ssize_t close_paren = -1;
      for (ssize_t i = 0; i < n; ++i)
        if (stat[i] == ')') close_paren = i;
      if (close_paren < 0 || close_paren + 4 >= n) continue;
      long ppid = 0;
      for (ssize_t i = close_paren + 4; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i)
        ppid = ppid * 10 + (stat[i] - '0');
      if (ppid == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
  return true;
}

// Kills and reaps everything below the keeper. A process whose parent is
// killed is reparented to the keeper, so the list is taken again until no
// child is left. Without any list, only the program itself can be named.
void end_everything_below(pid_t program) {
  const pid_t self = ::getpid();
  for (;;) {
    if (!kill_children_listed() && !kill_children_searched(self)) {
      ::kill(program, SIGKILL);
      int status;
      while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    int status;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0) return;  // no child left
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Waits for the relay to end or for the control pipe to close; answers the
// relay's exit code (the program's), or that of a kill when told to end it.
int watch(pid_t relay, int control) {
  for (;;) {
    int status;
    const pid_t reaped = ::waitpid(relay, &status, WNOHANG);
    if (reaped == relay) return exit_code_of(status);
    if (reaped < 0 && errno != EINTR) return 255;
    pollfd fd{control, POLLIN, 0};
    if (::poll(&fd, 1, 10) > 0) return 128 + SIGKILL;
  }
}

// Waits for the program to end or for the keeper, its parent, to be gone;
// answers the program's exit code, or that of a kill once the keeper is gone.
int watch_program(pid_t program, pid_t keeper) {
  for (;;) {
    int status;
    const pid_t reaped = ::waitpid(program, &status, WNOHANG);
    if (reaped == program) return exit_code_of(status);
    if (reaped < 0 && errno != EINTR) return 255;
    if (::getppid() != keeper) return 128 + SIGKILL;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The relay, the program's parent: the one the program finds as its parent
// and may signal (it runs as the same user). Killed or stopped, the keeper
// above it still ends everything below; the keeper killed, the relay does.
[[noreturn]] void relay(const KeptProgram& p, pid_t keeper, int control, int report) {
  ::close(control);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    tell(report, errno);
    ::_exit(127);
  }
  pid_t program = 0;
  const int started = p.search_path ? ::posix_spawnp(&program, p.program, p.actions, p.attr, p.argv, p.envp)
                                    : ::posix_spawn(&program, p.program, p.actions, p.attr, p.argv, p.envp);
  tell(report, started);
  if (started != 0) ::_exit(127);
  ::close(report);
  for (int fd : p.hand_on)
    if (fd > 2) ::close(fd);
  const int code = watch_program(program, keeper);
  end_everything_below(program);
  ::_exit(code);
}

[[noreturn]] void keep(const KeptProgram& p, int control, int report) {
  // Signals are for the program; the keeper ends only by its own rule. The
  // program's attributes clear the mask again for it.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Children ignored by this process would be reaped unseen, and the keeper
  // must wait for each.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_default, nullptr);
  int held[5] = {control, report, p.hand_on[0], p.hand_on[1], p.hand_on[2]};
  close_all_but(held, 5);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    tell(report, errno);
    ::_exit(127);
  }
  const pid_t keeper = ::getpid();
  int from_relay[2];
  if (::pipe2(from_relay, O_CLOEXEC) != 0) {
    tell(report, errno);
    ::_exit(127);
  }
  const pid_t relay_pid = ::fork();
  if (relay_pid < 0) {
    tell(report, errno);
    ::_exit(127);
  }
  if (relay_pid == 0) {
    ::close(from_relay[0]);
    relay(p, keeper, control, from_relay[1]);
  }
  ::close(from_relay[1]);
  for (int fd : p.hand_on)
    if (fd > 2 && fd != control) ::close(fd);
  // The relay reports the program's start. A relay that ends without a word
  // was killed once the program had started (the program may kill it at
  // once), and the watch below sees that end.
  int started = read_report(from_relay[0], relay_pid);
  ::close(from_relay[0]);
  if (started == kNoReport) started = 0;
  tell(report, started);
  ::close(report);
  const int code = watch(relay_pid, control);
  end_everything_below(relay_pid);
  ::_exit(code);
}

}  // namespace

Result<Keeper> start_keeper(const KeptProgram& program) {
  Result<PipeEnds> control = make_pipe();
  if (!control) return std::move(control).take_error();
  Result<PipeEnds> report = make_pipe();
  if (!report) return std::move(report).take_error();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_os_error_text());
  if (pid == 0) keep(program, control->read.get(), report->write.get());
  control->read.reset();
  report->write.reset();

  // The program may stop the keeper too before its report is out; then it
  // has started, and Child::wait ends the stopped keeper in time.
  const int code = read_report(report->read.get(), pid);
  if (code == 0) return Keeper{static_cast<ProcessId>(pid), std::move(control->write)};
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (code == kNoReport) return fail("the program's keeper ended before it could start the program");
  return fail(os_error_text(code));
}

}  // namespace vm
