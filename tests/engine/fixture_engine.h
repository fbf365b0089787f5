// A stand-in for the engine executable: a small shell script that records
// how it was started (arguments, environment, pid) in the data folder,
// prints a line to each output stream, keeps a helper child process,
// publishes a port in the runtime file after a delay, and ends by itself
// once its --supervisor-pid is gone. The helper, too, lives until the
// supervisor (the test) is gone, not merely its parent: a tree kill must
// reach it. So no test leaves either behind. One that ignores SIGTERM
// (its helper too) notes each one it gets with a line in
// fixture-MODE.terms, so a test can see the polite kill arrive and be
// outlived.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "engine/launch.h"
#include "engine/stop.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "shared/app_state.h"
#include "shell/app_parts.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace vm::testing {

struct FixtureBehaviour {
  int port = 4321;
  // Seconds before the runtime file is written; a negative value never writes it.
  double port_delay = 0.1;
  // The engine and its helper ignore SIGTERM; the engine writes a line to
  // fixture-MODE.terms for each one it gets.
  bool ignore_sigterm = false;
};

inline std::string fixture_script(const FixtureBehaviour& b) {
  std::string s = "#!/bin/sh\n";
  if (b.ignore_sigterm) s += "trap '' TERM\n";
  s += R"(args=$(printf '%s\n' "$@")
data=""; sup=""; mode=live; runtime=runtime.json
while [ $# -gt 0 ]; do
  case "$1" in
    --data-dir) data="$2"; shift ;;
    --supervisor-pid) sup="$2"; shift ;;
    --dry-run) mode=paper; runtime=runtime_paper.json ;;
  esac
  shift
done
printf '%s\n' "$args" > "$data/fixture-$mode.args"
env > "$data/fixture-$mode.env"
echo "fixture out"
echo "fixture err" >&2
sh -c 'while kill -0 "$0" 2>/dev/null; do sleep 1; done' "$sup" &
helper=$!
)";
  // Set once the helper has started, so that the helper keeps ignoring the
  // signal (a trap with a command is not inherited), and before the helper's
  // file is written: a test that has read it knows each SIGTERM is noted.
  if (b.ignore_sigterm) s += "trap 'echo TERM >> \"$data/fixture-$mode.terms\"' TERM\n";
  s += R"(echo "$helper" > "$data/fixture-$mode.helper"
echo $$ > "$data/fixture-$mode.pid"
)";
  if (b.port_delay >= 0)
    s += "sleep " + std::to_string(b.port_delay) + "\nprintf '{\"port\": " + std::to_string(b.port) +
         "}\\n' > \"$data/$runtime\"\n";
  s += R"(while kill -0 "$sup" 2>/dev/null; do sleep 1; done
kill "$helper" 2>/dev/null
exit 0
)";
  return s;
}

// Writes the fixture as `relative` (the engine's name under binaries/ by
// default) in the resource folder, executable.
inline std::filesystem::path install_fixture(const std::filesystem::path& resources, const FixtureBehaviour& b = {},
                                             const std::string& relative = "binaries/velmarin-engine") {
  auto path = resources / relative;
  write_text(path, fixture_script(b));
  ::chmod(path.c_str(), 0755);
  return path;
}

// True once the id names no process, or one that has ended (a zombie whose
// parent has not reaped it yet).
inline bool process_gone(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// A wait for a fixture's file or process that did not come: the test stops
// there (the failure, with what was waited for and seen last, is already
// recorded), so no test carries on with an empty text or a process id of 0.
struct FixtureWaitFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name and state of `pid` as /proc shows it ("(sh) S"), for a failure.
inline std::string process_seen(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return "no such process";
  return stat.substr(open, close + 3 - open);
}

// Waits (bounded) for the process `pid`, named `what` in a failure ("the
// live engine's helper"), to end; answers whether it did. When the limit
// passes the test fails naming it and the process's last state; an id of 0
// or less names nothing the test learned of and fails at once.
inline bool wait_gone(pid_t pid, std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  if (pid <= 0) {
    ADD_FAILURE() << "no process to wait for: " << what << " has the id " << pid;
    return false;
  }
  return wait_until(
      std::string(what) + " (pid " + std::to_string(pid) + ") to end", [&] { return process_gone(pid); }, limit,
      [&] { return process_seen(pid); });
}

// Waits (bounded) for a line the fixture writes; answers the file's text.
// When it never comes the test fails naming the file and what it held, and
// stops (FixtureWaitFailed).
inline std::string wait_file(const std::filesystem::path& path, std::chrono::milliseconds limit = kWaitLimit) {
  std::string text;
  if (!wait_until(
          "a whole line in " + path.string(),
          [&] {
            text = read_text(path);
            return !text.empty() && text.back() == '\n';
          },
          limit, [&] { return "\"" + text + "\""; }))
    throw FixtureWaitFailed("no line in " + path.string());
  return text;
}

// The process id the fixture wrote to `path` (one line of digits, above 0).
// Anything else fails the test, naming the file and its text, and stops it
// (FixtureWaitFailed).
inline pid_t read_pid(const std::filesystem::path& path) {
  const std::string text = wait_file(path);
  const std::string digits = text.substr(0, text.size() - 1);
  pid_t pid = 0;
  if (!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos)
    pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 0) {
    ADD_FAILURE() << path.string() << " holds \"" << text << "\", not a process id";
    throw FixtureWaitFailed("no process id in " + path.string());
  }
  return pid;
}

// An engine started by hand (not by the shell) with the shell's command
// line for `data_dir` and `mode`: what an earlier run would have left.
inline Child start_by_hand(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                           EngineMode mode) {
  std::filesystem::create_directories(data_dir);
  auto child = spawn_process({.program = program,
                              .args = engine_arguments(data_dir, mode, ::getpid()),
                              .env_remove = {},
                              .out = Stdio::null(),
                              .err = Stdio::null()});
  if (!child) ADD_FAILURE() << child.error();
  return std::move(child).value();
}

// Ends a fixture engine started by a test, with its helper, and reaps it.
inline void end_engine(Child& child) {
  signal_process_tree(static_cast<ProcessId>(child.pid()), TreeSignal::Forced, "velmarin-engine");
  child.kill();
  child.wait();
}

// A data folder, a resource folder holding the fixture, and a headless
// application with AppState and the command dispatcher, as the shell has them.
class EngineFixture : public ::testing::Test {
 protected:
  explicit EngineFixture(FixtureBehaviour behaviour = {}) {
    env.set("APPDATA", root.path().string());
    std::filesystem::create_directories(data);
    program = install_fixture(resources, behaviour);
    build_app();
  }
  ~EngineFixture() override { stop_all_engines(state(), StopWait::UntilExited); }

  void build_app() {
    desktop::Builder builder;
    builder.resource_dir(resources)
        .manage(std::make_unique<AppState>(data, resolve_app_data_dir(), std::string(vm::testing::kProgram)))
        .invoke_handler(command_dispatcher);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }

  desktop::AppHandle handle() { return app->handle(); }
  AppState& state() { return app_state(handle()); }
  ResourceLookup lookup() { return resource_lookup(handle()); }

  // Dispatches a call and waits (bounded) for its one answer, wherever it comes from.
  desktop::Answer call(const std::string& name, desktop::Json args = desktop::Json::object()) {
    auto done = std::make_shared<std::promise<desktop::Answer>>();
    handle().dispatch(
        {name, std::move(args), desktop::Responder([done](desktop::Answer a) { done->set_value(a); }, name)});
    auto future = done->get_future();
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  std::filesystem::path file(const std::string& name) const { return data / name; }

  TempDir root;
  ScopedEnv env;
  const std::filesystem::path data = root / "Velmarin";
  const std::filesystem::path resources = root / "resources";
  std::filesystem::path program;
  std::unique_ptr<desktop::App> app;
};

}  // namespace vm::testing
