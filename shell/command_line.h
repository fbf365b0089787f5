// What the program's own command line asks for. `velmarin` alone opens the
// window (or hands over to the running one); `--version` and `--help` (also
// `-h`) answer on standard output and end, before the data folder is touched
// or a window opened; `--automation` lets a WebDriver session drive the window;
// `--headless` runs without any window (the tests' loop: without it, a start
// where no display can be opened ends with the build error). Anything
// else is refused with one sentence on standard error and exit code 2, so a
// mistyped option is never silently ignored. Main thread, before the
// application is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/app_context.h"

namespace vm {

struct CommandLineAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// None when the program should run; otherwise what to print and the exit
// code to end with. `args` are the arguments without the program name.
std::optional<CommandLineAnswer> read_command_line(const std::vector<std::string>& args,
                                                   const desktop::ShellConfig& config);

// read_command_line on main's arguments; prints the answer and returns its
// exit code, or none when the program should run.
std::optional<int> answer_command_line(int argc, char** argv, const desktop::ShellConfig& config);

// Whether main's arguments ask to run without a window (`--headless`).
bool runs_headless(int argc, char** argv);

}  // namespace vm
