// Running a program to its end with standard input from the null device and
// both of its outputs captured whole (ssh, ssh-keygen, tar), or within
// limits (a program that must answer in time). Both pipes are drained
// together, so a chatty child can never stall on a full one. Or running one
// whose output is handed on piece by piece as it arrives (an install's
// transcript, a download), within a time limit.
// Blocking; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"

namespace vm {

struct CapturedRun {
  int exit_code = 0;       // 128 + signal when a signal ended it
  std::string out;         // raw bytes
  std::string err;         // raw bytes
  bool timed_out = false;  // killed at the time limit
  bool cut = false;        // killed because an output passed its bound (end_past_limit)
};

struct CaptureLimits {
  // Once this has passed the program is killed (SIGKILL) and reaped, and
  // the run answers what it printed so far with `timed_out`.
  std::optional<std::chrono::milliseconds> time_limit;
  // Bytes kept of each output; the rest is read and dropped, or, with
  // end_past_limit, the program is killed (SIGKILL) and reaped as soon as
  // either output passes the bound, and the run answers the bytes kept with
  // `cut`: a program that floods is not read for as long as it likes.
  std::size_t output_limit = static_cast<std::size_t>(-1);
  bool end_past_limit = false;
};

// `options` names the program and its arguments; its streams are replaced.
// With `options.group` ProcessGroup::Own the program leads a process group
// of its own, and whatever of that group is left once the run is over
// (anything the program started and left behind, or all of it at the time
// limit) is killed before the program is reaped; with ProcessGroup::Contained
// the same holds for everything it started, wherever that went. Fails with
// the OS text when the program cannot be started.
Result<CapturedRun> run_captured(SpawnOptions options, const CaptureLimits& limits = {});

struct StreamedRun {
  int exit_code = 0;       // 128 + signal when a signal ended it
  bool timed_out = false;  // killed at the time limit
  bool stopped = false;    // killed because the reader said so
};

// Starts the program as `options` say (the caller has already pointed its
// output at a pipe it made) and hands every piece read from `output`, the
// read end of that pipe, to `on_output`, which answers false to have the
// program killed (SIGKILL) at once. Once `time_limit` has passed the program
// is killed too. A read error counts as the output's end. Answers how it
// ended once the program is reaped; fails with the OS text when it cannot
// be started.
Result<StreamedRun> run_streamed(SpawnOptions options, OwnedHandle output,
                                 std::optional<std::chrono::milliseconds> time_limit,
                                 const std::function<bool(std::string_view)>& on_output);

}  // namespace vm
