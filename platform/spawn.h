// Starting external programs by name (ssh, ssh-keygen, tar) with chosen
// standard streams, and the one-shot "run it and capture everything" form.
//
// Every descriptor the program opens is close-on-exec, so a child inherits
// only the three streams it is given. Each `Child` owns its process: waiting
// reaps it, and a `Child` destroyed without a wait is reaped there (blocking),
// so no zombie outlives it. Any thread may call these; nothing is shared.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/result.h"

namespace vm {

// A program and its arguments, prepared but not started. The program is a
// bare name looked up on PATH, as the system finds any command.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

// The standard streams of a child: a descriptor of ours (duplicated into the
// child, still owned by the caller) or -1 for the null device.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Waits for the child to end and answers its exit code; a child ended by a
  // signal answers 128 plus the signal number. Fails with the OS text when
  // the wait itself fails.
  Result<int> wait();

 private:
  pid_t pid_ = -1;
};

// Starts the program with the given streams. Fails with the OS text (for a
// program that is not on PATH, "No such file or directory (os error 2)").
Result<Child> spawn_program(const ProgramCall& call, ChildStreams streams);

struct CapturedRun {
  int exit_code = 0;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
};

// Starts the program with standard input from the null device, reads its
// output and error whole (both at once, so neither pipe can fill and stall
// it) and waits for it. Fails with the OS text when it cannot be started or
// waited for.
Result<CapturedRun> run_captured(const ProgramCall& call);

// A pipe whose two ends are close-on-exec; -1 marks a closed end.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe();
  void close_read();
  void close_write();
};

Result<Pipe> make_pipe();

// Text of bytes that should be UTF-8: invalid sequences become U+FFFD.
std::string utf8_lossy(const std::string& bytes);

}  // namespace vm
