// Running a program to its end with standard input from the null device and
// both of its outputs captured whole (ssh, ssh-keygen, tar). Both pipes are
// drained together, so a chatty child can never stall on a full one.
// Blocking; any thread.
#pragma once

#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace vm {

struct CapturedRun {
  int exit_code = 0;  // 128 + signal when a signal ended it
  std::string out;    // raw bytes
  std::string err;    // raw bytes
};

// `options` names the program and its arguments; its streams are replaced.
// Fails with the OS text when the program cannot be started.
Result<CapturedRun> run_captured(SpawnOptions options);

}  // namespace vm
