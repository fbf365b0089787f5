#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/os_error.h"
#include "platform/process_keeper.h"

extern char** environ;

namespace vm {
namespace {

pid_t native(ProcessId pid) { return static_cast<pid_t>(pid); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// RAII for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// A child inherits the starting thread's signal mask and every ignored
// signal. A thread of ours or of a library may block or ignore SIGTERM or
// SIGPIPE; the engine must still end on a polite kill, so it starts clean.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  return PipeEnds{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      group_(other.group_),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      keeper_(std::move(other.keeper_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ == 0 || status_) return;
  if (try_wait()) return;
  // Still running: someone else decides when it ends; we only make sure the
  // ended process does not linger as a zombie.
  std::thread([pid = native(pid_)] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ == 0) return status_;
  int status;
  pid_t r;
  do r = ::waitpid(native(pid_), &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == native(pid_)) status_ = decode_status(status);
  else if (r < 0) status_ = 255;  // not our child any more (already reaped)
  return status_;
}

int Child::wait() {
  if (status_ || pid_ == 0) return status_.value_or(255);
  if (group_ == ProcessGroup::Contained && !keeper_.valid()) {
    // Told to end everything, a keeper does so within milliseconds. One
    // that the program stopped (it may signal its keeper's line) does not,
    // so after a while it is killed: the relay below it then ends the rest.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!has_ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!has_ended()) ::kill(native(pid_), SIGKILL);
  }
  int status;
  pid_t r;
  do r = ::waitpid(native(pid_), &status, 0);
  while (r < 0 && errno == EINTR);
  status_ = r == native(pid_) ? decode_status(status) : 255;
  return *status_;
}

void Child::kill() {
  if (pid_ == 0 || try_wait()) return;
  // Killing the keeper would free what it holds; closing its pipe has it
  // kill everything below it and then end.
  if (group_ == ProcessGroup::Contained) keeper_.reset();
  else ::kill(native(pid_), SIGKILL);
}

bool Child::has_ended() {
  if (status_ || pid_ == 0) return true;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == native(pid_);
}

void Child::kill_group() {
  if (group_ != ProcessGroup::Own) return kill();
  // Unreaped, the leader keeps the group's id from being given to another.
  if (pid_ != 0 && !status_) ::kill(-native(pid_), SIGKILL);
}

Result<Child> spawn_process(SpawnOptions options) {
  FileActions fa;
  OwnedHandle parent_in, parent_out, parent_err;
  OwnedHandle child_in, child_out, child_err;  // closed in the parent after the start

  auto prepare = [&](Stdio& stdio, int target, bool for_write, OwnedHandle& parent_end,
                     OwnedHandle& child_end) -> Result<void> {
    switch (stdio.kind) {
      case Stdio::Kind::Inherit:
        return {};
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", for_write ? O_WRONLY : O_RDONLY, 0);
        return {};
      case Stdio::Kind::File:
        child_end = std::move(stdio.file);
        break;
      case Stdio::Kind::Pipe: {
        auto p = make_pipe();
        if (!p) return std::move(p).take_error();
        if (for_write) {
          parent_end = std::move(p->read);
          child_end = std::move(p->write);
        } else {
          parent_end = std::move(p->write);
          child_end = std::move(p->read);
        }
        break;
      }
    }
    posix_spawn_file_actions_adddup2(&fa.actions, child_end.get(), target);
    return {};
  };

  if (auto r = prepare(options.in, 0, false, parent_in, child_in); !r) return std::move(r).take_error();
  if (auto r = prepare(options.out, 1, true, parent_out, child_out); !r) return std::move(r).take_error();
  if (options.err_to_out) posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
  else if (auto r = prepare(options.err, 2, true, parent_err, child_err); !r) return std::move(r).take_error();
  // Whatever a library opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    if (std::find(options.env_remove.begin(), options.env_remove.end(), name) == options.env_remove.end())
      env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = options.program.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  for (auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr sa;
  if (options.group != ProcessGroup::Inherit) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    short flags = 0;
    posix_spawnattr_getflags(&sa.attr, &flags);
    posix_spawnattr_setflags(&sa.attr, flags | POSIX_SPAWN_SETPGROUP);
  }
  const bool search_path = program.find('/') == std::string::npos;
  if (options.group == ProcessGroup::Contained) {
    Result<Keeper> keeper = start_keeper({.program = program.c_str(),
                                          .search_path = search_path,
                                          .actions = &fa.actions,
                                          .attr = &sa.attr,
                                          .argv = argv.data(),
                                          .envp = envp.data(),
                                          .hand_on = {child_in.get(), child_out.get(), child_err.get()}});
    if (!keeper) return std::move(keeper).take_error();
    return Child(keeper->pid, std::move(parent_in), std::move(parent_out), std::move(parent_err), options.group,
                 std::move(keeper->control));
  }
  pid_t pid;
  int rc = search_path ? posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  return Child(static_cast<ProcessId>(pid), std::move(parent_in), std::move(parent_out), std::move(parent_err),
               options.group);
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

Result<OwnedHandle> open_for_append(const std::filesystem::path& path) {
  return open_for_writing(path, OpenFor::Append);
}

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

}  // namespace vm
