/*
 * Turns the program's arguments into either an answer to print or the go-ahead to run.
 * read_command_line decides without printing, and answer_command_line wraps it for main, writes
 * both texts and passes the exit code on. An empty optional means "carry on" at both levels.
 * runs_headless scans the raw arguments by itself, and main asks it after the others have been
 * accepted.
 */
#include "shell/command_line.h"

#include <cstdio>
#include <string_view>

namespace vm {

std::optional<CommandLineAnswer> read_command_line(const std::vector<std::string>& args,
                                                   const desktop::ShellConfig& config) {
  bool version = false, help = false;
  // The whole list is read before help or version is answered, so an unknown argument wins
  // wherever it stands: `--help --bogus` ends with code 2, while `--version --help` prints the
  // help.
  for (const auto& arg : args) {
    if (arg == "--version") {
      version = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg != "--automation" && arg != "--headless") {
      return CommandLineAnswer{
          2, "", "velmarin: unknown argument \"" + arg + "\"; velmarin --help lists the ones it takes.\n"};
    }
  }
  // clang-format off
  if (help)
    return CommandLineAnswer{0,
                             "Usage: velmarin [-h | --help | --version] [--automation] [--headless]\n"
                             "\n"
                             "Opens the " + config.product_name +
                                 " window, which runs and watches the simulation and live trading bots.\n"
                                 "A second start brings the running window forward.\n"
                                 "\n"
                                 "  -h, --help    print this help and exit\n"
                                 "  --version     print the version and exit\n"
                                 "  --automation  let a WebDriver session drive the window (for tests)\n"
                                 "  --headless    run the bots without any window (for tests)\n",
                             ""};
  // clang-format on
  if (version) return CommandLineAnswer{0, config.product_name + " " + config.version + "\n", ""};
  return std::nullopt;
}

std::optional<int> answer_command_line(int argc, char** argv, const desktop::ShellConfig& config) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name; with nothing after it the list stays empty and the
  // program runs.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto answer = read_command_line(args, config);
  if (!answer) return std::nullopt;
  std::fputs(answer->out.c_str(), stdout);
  std::fputs(answer->err.c_str(), stderr);
  // A null stream flushes every open output stream, here both stdout and stderr.
  std::fflush(nullptr);
  return answer->exit_code;
}

bool runs_headless(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") return true;
  return false;
}

}  // namespace vm
