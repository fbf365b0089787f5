// Child processes: start a program with an argument list, a copy of this
// process's environment minus named variables, and each standard stream
// inherited, a file, a pipe or the null device.
//
// A Child owns its process. Every child is reaped: by try_wait/wait, or, when
// a Child is dropped while its process still runs, by a small detached waiter,
// so no zombie is left behind. A Child may be moved between threads but is
// used by one thread at a time (the engine slots guard theirs with a mutex).
//
// Every descriptor we open is close-on-exec; a child receives exactly its
// three standard streams. It starts with no signal blocked and every signal
// at its default action, whatever the starting thread had set up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/process_id.h"
#include "platform/result.h"

namespace vm {

struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  OwnedHandle file;  // for Kind::File: an open descriptor, handed to the child

  static Stdio inherit() { return {}; }
  static Stdio null() { return Stdio{Kind::Null, {}}; }
  static Stdio pipe() { return Stdio{Kind::Pipe, {}}; }
  static Stdio from_file(OwnedHandle fd) { return Stdio{Kind::File, std::move(fd)}; }
};

// Whether a child joins this process's process group, leads one of its own
// (so that it and whatever stays in its group can be ended together), or is
// contained: it runs below a keeper of ours that ends every process it
// started, also one that left its group (setsid) or was orphaned by a
// double fork, once it has ended or is killed (platform/process_keeper.h).
// The Child of a contained program is its keeper: it ends, with the
// program's exit code, only once nothing the program started is left.
enum class ProcessGroup { Inherit, Own, Contained };

struct SpawnOptions {
  // An absolute path, or a bare name searched for on PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env_remove{};
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // Standard error goes wherever standard output goes (one pipe for both).
  bool err_to_out = false;
  ProcessGroup group = ProcessGroup::Inherit;
};

class Child {
 public:
  Child(ProcessId pid, OwnedHandle in, OwnedHandle out, OwnedHandle err, ProcessGroup group = ProcessGroup::Inherit,
        OwnedHandle keeper = {})
      : pid_(pid),
        group_(group),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        keeper_(std::move(keeper)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  ProcessId pid() const { return pid_; }

  // The exit code once the process has ended (128 + signal when a signal
  // ended it); none while it runs.
  std::optional<int> try_wait();
  // Blocks until the process ends; answers its exit code. A contained
  // program's keeper, once told to end it, is waited for a few seconds at
  // most and then killed, so a program that stopped it cannot stretch the
  // wait.
  int wait();
  // Kills the process at once (SIGKILL), without a chance to clean up.
  // Ignored when it has already ended. A contained program is killed with
  // everything it started, by its keeper; a Child dropped while its
  // contained program runs has it killed so too.
  void kill();
  // Whether the process has ended, without reaping it: until try_wait or
  // wait reaps it, its id (and that of the group it leads) stays taken.
  bool has_ended();
  // For a child started with ProcessGroup::Own: kills every process still in
  // its group (SIGKILL), itself included, also when it has ended but is not
  // reaped yet. Otherwise kill(). Ignored once it has been reaped, when the
  // group's id may name another group.
  void kill_group();
  // Whether the process has been reaped: its id may then name another
  // process, so nothing may be sent to it any more.
  bool reaped() const { return status_.has_value(); }

  // The parent's ends of the pipes asked for; invalid otherwise.
  OwnedHandle& stdin_pipe() { return in_; }
  OwnedHandle& stdout_pipe() { return out_; }
  OwnedHandle& stderr_pipe() { return err_; }

 private:
  ProcessId pid_ = 0;
  ProcessGroup group_ = ProcessGroup::Inherit;
  std::optional<int> status_;
  OwnedHandle in_, out_, err_;
  OwnedHandle keeper_;  // a contained program's: closed, the keeper ends it all
};

// Starts the program. On failure answers the OS text.
Result<Child> spawn_process(SpawnOptions options);

// One anonymous pipe, both ends close-on-exec, for a caller that hands its
// write end to a child itself (Stdio::from_file). On failure answers the OS
// text.
struct PipeEnds {
  OwnedHandle read, write;
};
Result<PipeEnds> make_pipe();

// Opens (creating when missing) a file for appending, for a child's output:
// every write lands at the end, whoever else writes to it. On failure answers
// the OS text.
Result<OwnedHandle> open_for_append(const std::filesystem::path& path);

// The file name of an executable on this system ("name" here, "name.exe" on
// Windows).
std::string executable_file_name(std::string_view stem);

}  // namespace vm
