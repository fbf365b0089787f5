// One get_endpoints call through the dispatcher, with a token file and a
// server record present. Run: build/bench/endpoints_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "context/identity.h"
#include "desktop/app.h"
#include "shared/app_state.h"
#include "shared/server_record.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"

// Set-up runs once before the loop, so only dispatching the request and handling its answer are
// timed.
static void BM_GetEndpoints(benchmark::State& bench) {
  char tmpl[] = "/tmp/velmarin-bench-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the template must be a writable array.
  std::filesystem::path dir = ::mkdtemp(tmpl);
  ::setenv("APPDATA", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  auto data = dir / "Velmarin";
  std::filesystem::create_directories(data);
  std::ofstream(data / "api_token") << "0123456789abcdef0123456789abcdef\n";
  (void)vm::save_server_info(data, desktop::product_names(vm::kProductName).program,
                             {"root@203.0.113.7", "https://203.0.113.7", "token", "0.1.11", 1, true});

  // APPDATA and HOME already point at the scratch folder, so code that reads them while the state
  // is built finds it instead of the user's own folder.
  desktop::Builder builder;
  builder
      .manage(std::make_unique<vm::AppState>(data, vm::resolve_app_data_dir(),
                                             desktop::product_names(vm::kProductName).program))
      .invoke_handler(vm::command_dispatcher);
  auto app = std::move(builder.build({})).value();
  size_t bytes = 0;
  for (auto _ : bench) {
    // The responder adds to a local by reference, so bytes must outlive the answer.
    app.handle().dispatch({"get_endpoints", desktop::Json::object(),
                           desktop::Responder([&](desktop::Answer a) { bytes += a.payload.size(); })});
  }
  benchmark::DoNotOptimize(bytes);
  std::filesystem::remove_all(dir);
}
// Nine repetitions are run, but only their aggregates, such as mean, median and deviation, are
// printed.
BENCHMARK(BM_GetEndpoints)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
