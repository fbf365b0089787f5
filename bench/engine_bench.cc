// Engine supervision costs: one stale-engine search over this machine's
// processes, a cold start_engine until the port is known, and get_endpoints
// while an engine runs. The start uses the reference engine from resources/
// when it is there, else a minimal stand-in that publishes its port at once.
// Run: build/bench/engine_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "context/identity.h"
#include "desktop/app.h"
#include "engine/stale_engines.h"
#include "engine/stop.h"
#include "shared/app_state.h"
#include "shell/app_parts.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"
#include "shell/engine_commands.h"

namespace {

// A scratch data folder with an application built over it. The constructor finds or writes an
// engine program before building the application; the destructor stops the engines and deletes the
// folder.
struct Sandbox {
  std::filesystem::path root, data, resources;
  std::unique_ptr<desktop::App> app;
  // True when the engine from VELMARIN_RESOURCES is used; BM_ColdStartToPort reports it as the
  // label, since the two engines' times are not comparable.
  bool reference = false;

  Sandbox() {
    char tmpl[] = "/tmp/velmarin-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("APPDATA", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    data = root / "Velmarin";
    std::filesystem::create_directories(data);
    resources = VELMARIN_RESOURCES;
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    reference = std::filesystem::exists(resources / "binaries/velmarin-engine", ec);
    if (!reference) {
      resources = root / "resources";
      std::filesystem::create_directories(resources / "binaries");
      auto engine = resources / "binaries/velmarin-engine";
      // The script writes port 4321 to runtime.json in the --data-dir folder, or to
      // runtime_paper.json under --dry-run, then checks once a second that the supervisor process
      // still exists and ends when it does not. The temporary stream closes at the end of this
      // statement, so the script is complete before it is made executable.
      std::ofstream(engine) << R"(#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in --data-dir) d="$2"; shift;; --supervisor-pid) s="$2"; shift;; --dry-run) r=runtime_paper.json;; esac; shift; done
printf '{"port": 4321}' > "$d/${r:-runtime.json}"
while kill -0 "$s" 2>/dev/null; do sleep 1; done
)";
      ::chmod(engine.c_str(), 0755);
    }
    desktop::Builder builder;
    builder.resource_dir(resources)
        .manage(std::make_unique<vm::AppState>(data, vm::resolve_app_data_dir(),
                                               desktop::product_names(vm::kProductName).program))
        .invoke_handler(vm::command_dispatcher);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }
  // Engines are stopped and waited for before the folder goes, because they write into it. The
  // members, app included, are destroyed only after this body.
  ~Sandbox() {
    vm::stop_all_engines(app->handle().state<vm::AppState>(), vm::StopWait::UntilExited);
    std::filesystem::remove_all(root);
  }
  vm::AppState& state() { return app->handle().state<vm::AppState>(); }
};

// The folder is one no engine is expected to use, so this times the search itself rather than the
// handling of matches.
void BM_StaleEngineSearch(benchmark::State& bench) {
  const std::filesystem::path dir = "/tmp/velmarin-bench-no-such-folder/Velmarin";
  std::size_t found = 0;
  for (auto _ : bench) found += vm::find_engine_pids(dir, vm::EngineSearch::AnyMode).size();
  // Numeric names in /proc are process ids. Counting them after the loop keeps this out of the
  // timing and lets results from machines with different process counts be compared.
  std::size_t processes = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++processes;
  bench.counters["processes"] = static_cast<double>(processes);
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_StaleEngineSearch)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_ColdStartToPort(benchmark::State& bench) {
  Sandbox box;
  bench.SetLabel(box.reference ? "reference engine" : "stand-in engine");
  // The clock is paused while the engine is stopped, so each pass measures one start from a
  // stopped state.
  for (auto _ : bench) {
    auto port = vm::start_engine(vm::resource_lookup(box.app->handle()), box.state(), "sim");
    if (!port) {
      // SkipWithError does not leave the loop by itself, hence the break.
      bench.SkipWithError(port.error().c_str());
      break;
    }
    bench.PauseTiming();
    (void)vm::stop_engine(box.state(), "sim");
    bench.ResumeTiming();
  }
}
// Wall-clock time is used because the wait is for another process, which this thread's CPU time
// would miss.
BENCHMARK(BM_ColdStartToPort)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetEndpointsWhileRunning(benchmark::State& bench) {
  Sandbox box;
  // The engine starts once, outside the timing, and keeps running until the Sandbox destructor
  // stops it.
  if (auto port = vm::start_engine(vm::resource_lookup(box.app->handle()), box.state(), "sim"); !port) {
    bench.SkipWithError(port.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : bench) {
    box.app->handle().dispatch({"get_endpoints", desktop::Json::object(),
                                desktop::Responder([&](desktop::Answer a) { bytes += a.payload.size(); })});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_GetEndpointsWhileRunning)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
