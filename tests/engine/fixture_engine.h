// A stand-in for the engine executable: a small shell script that records
// how it was started (arguments, environment, pid) in the data folder,
// prints a line to each output stream, keeps a helper child process,
// publishes a port in the runtime file after a delay, and ends by itself
// once its --supervisor-pid is gone. The helper, too, lives until the
// supervisor (the test) is gone, not merely its parent: a tree kill must
// reach it. So no test leaves either behind.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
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
echo "$helper" > "$data/fixture-$mode.helper"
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

// Waits (bounded) for the process to go; answers whether it went.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = kWaitLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits (bounded) for a line the fixture writes; answers the file's text.
// When it never comes the test fails naming the file, and "" is answered.
inline std::string wait_file(const std::filesystem::path& path, std::chrono::milliseconds limit = kWaitLimit) {
  std::string text;
  if (!wait_until(
          "a whole line in " + path.string(),
          [&] {
            text = read_text(path);
            return !text.empty() && text.back() == '\n';
          },
          limit, [&] { return "\"" + text + "\""; }))
    return "";
  return text;
}

inline pid_t read_pid(const std::filesystem::path& path) {
  return static_cast<pid_t>(std::stol("0" + wait_file(path)));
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
        .manage(std::make_unique<AppState>(data, resolve_engine_home(), std::string(vm::testing::kProgram)))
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
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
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
