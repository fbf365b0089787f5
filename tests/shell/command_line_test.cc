// The real program's command line: --version and --help (or -h) answer and end
// without a display and without making the data folder; any other argument
// is refused with one sentence and exit code 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/captured_run.h"
#include "tests/support/temp_env.h"

namespace vm::testing {
namespace {

TEST(CommandLine, AnswersVersionAndHelpAndRefusesEverythingElse) {
  TempDir dir;
  ScopedEnv env;
  env.set("APPDATA", (dir / "appdata").string());
  env.set("HOME", (dir / "home").string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("XDG_RUNTIME_DIR", (dir / "runtime").string());

  const std::string refused = "; velmarin --help lists the ones it takes.\n";
  // The usage line names every option the program takes.
  const std::string usage = "Usage: velmarin [-h | --help | --version] [--automation] [--headless]\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a prefix of standard output
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "Velmarin 0.1.11\n", ""},
      {{"--version", "--automation"}, 0, "Velmarin 0.1.11\n", ""},
      {{"--headless", "--version"}, 0, "Velmarin 0.1.11\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--automation", "-h"}, 0, usage, ""},
      {{"--version", "--help"}, 0, usage, ""},
      {{"-h", "--version"}, 0, usage, ""},
      {{"--bogus"}, 2, "", "velmarin: unknown argument \"--bogus\"" + refused},
      {{"-v"}, 2, "", "velmarin: unknown argument \"-v\"" + refused},
      {{"-H"}, 2, "", "velmarin: unknown argument \"-H\"" + refused},
      {{"-help"}, 2, "", "velmarin: unknown argument \"-help\"" + refused},
      {{"--version", "now"}, 2, "", "velmarin: unknown argument \"now\"" + refused},
      {{"--automation", "--Version"}, 2, "", "velmarin: unknown argument \"--Version\"" + refused},
      {{"--headless", "--Headless"}, 2, "", "velmarin: unknown argument \"--Headless\"" + refused},
      {{""}, 2, "", "velmarin: unknown argument \"\"" + refused},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    auto run = run_captured({.program = VELMARIN_SHELL,
                             .args = c.args,
                             .env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code);
    if (c.out.empty()) {
      EXPECT_EQ(run->out, "");
    } else {
      EXPECT_EQ(run->out.substr(0, c.out.size()), c.out);
    }
    EXPECT_EQ(run->err, c.err);
  }
  // The help explains each option on a line of its own.
  auto help = run_captured({.program = VELMARIN_SHELL,
                            .args = {"-h"},
                            .env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
  ASSERT_TRUE(help) << help.error();
  for (const char* line : {"\n  -h, --help ", "\n  --version ", "\n  --automation ", "\n  --headless "})
    EXPECT_NE(help->out.find(line), std::string::npos) << line << " in " << help->out;
  // Nothing was made on the computer: no data folder, no profile, no socket.
  for (const char* folder : {"appdata", "home", "config", "data", "runtime"})
    EXPECT_FALSE(std::filesystem::exists(dir / folder)) << folder;
}

}  // namespace
}  // namespace vm::testing
