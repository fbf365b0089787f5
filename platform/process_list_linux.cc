#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "platform/handle.h"
#include "platform/proc_text.h"

namespace vm {
namespace {

// Command lines are at most a few kilobytes; a hostile one is cut here.
constexpr std::size_t kMaxProcFile = 1 << 20;

std::optional<ProcessId> pid_from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  ProcessId pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// The whole of a small /proc file, without stdio's buffering; none when it
// cannot be opened (the process is gone).
std::optional<std::string> read_proc_file(const char* path) {
  int raw;
  do raw = ::open(path, O_RDONLY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  OwnedHandle fd(raw);
  std::string data;
  char buf[4096];
  while (data.size() < kMaxProcFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::optional<std::string> read_cmdline(ProcessId pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  auto raw = read_proc_file(path);
  if (!raw) return std::nullopt;
  return command_line_text(std::move(*raw));
}

std::optional<ProcStat> read_stat(ProcessId pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  auto text = read_proc_file(path);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

template <class F>
void for_each_process(F&& visit) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = pid_from_name(entry->d_name)) visit(*pid);
  }
  ::closedir(dir);
}

class ProcFsList final : public ProcessList {
 public:
  std::string listing() const override {
    std::string out;
    out.reserve(32 * 1024);
    for_each_process([&](ProcessId pid) {
      auto cmdline = read_cmdline(pid);
      if (!cmdline) return;  // ended while we listed
      out += std::to_string(pid);
      out += ' ';
      out += *cmdline;
      out += '\n';
    });
    return out;
  }
};

int signal_number(TreeSignal how) { return how == TreeSignal::Polite ? SIGTERM : SIGKILL; }

// A handle on the process that cannot come to name another one; -1 with
// errno ENOSYS on kernels without pidfds.
OwnedHandle pin_process(ProcessId pid) {
  return OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

// Pins the process, checks it is still the one identified, then signals it
// through the pin. Without pidfds the check and kill() leave a moment in
// which the id could change hands; that is the best such a kernel offers.
bool signal_if_same(const ProcessIdentity& who, int sig, std::string_view must_contain = {}) {
  OwnedHandle pin = pin_process(who.pid);
  if (!pin.valid() && errno != ENOSYS) return false;
  auto now = read_stat(who.pid);
  if (!now || now->start_time != who.start_time) return false;
  if (!must_contain.empty()) {
    auto cmdline = read_cmdline(who.pid);
    if (!cmdline || cmdline->find(must_contain) == std::string::npos) return false;
  }
  if (pin.valid()) return ::syscall(SYS_pidfd_send_signal, pin.get(), sig, nullptr, 0) == 0;
  return ::kill(static_cast<pid_t>(who.pid), sig) == 0;
}

struct Snapshot {
  std::unordered_map<ProcessId, std::uint64_t> start_time;
  std::unordered_multimap<ProcessId, ProcessId> children;  // by parent
};

Snapshot take_snapshot() {
  Snapshot snap;
  for_each_process([&](ProcessId pid) {
    auto stat = read_stat(pid);
    if (!stat) return;
    snap.start_time.emplace(pid, stat->start_time);
    snap.children.emplace(stat->ppid, pid);
  });
  return snap;
}

std::vector<ProcessIdentity> descendants_in(const Snapshot& snap, ProcessId root) {
  std::vector<ProcessIdentity> found;
  std::vector<ProcessId> queue{root};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto [begin, end] = snap.children.equal_range(queue[i]);
    for (auto it = begin; it != end; ++it) {
      ProcessId child = it->second;
      if (child == root) continue;
      queue.push_back(child);
      found.push_back({child, snap.start_time.at(child)});
    }
  }
  return found;
}

}  // namespace

const ProcessList& system_process_list() {
  static const ProcFsList list;
  return list;
}

std::optional<std::string> process_command_line(ProcessId pid) {
  auto cmdline = read_cmdline(pid);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  return cmdline;
}

void signal_process_tree(ProcessId root, TreeSignal how, std::string_view root_must_contain) {
  Snapshot snap = take_snapshot();
  auto it = snap.start_time.find(root);
  if (it == snap.start_time.end()) return;
  // An empty marker would match any program; the caller always names one.
  if (root_must_contain.empty()) return;
  auto family = descendants_in(snap, root);
  if (!signal_if_same({root, it->second}, signal_number(how), root_must_contain)) return;
  signal_processes(family, how);
}

std::vector<ProcessIdentity> process_descendants(ProcessId root) { return descendants_in(take_snapshot(), root); }

void signal_processes(const std::vector<ProcessIdentity>& processes, TreeSignal how) {
  for (const auto& who : processes) signal_if_same(who, signal_number(how));
}

}  // namespace vm
