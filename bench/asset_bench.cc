// The cost of serving one asset of the embedded page: the look-up (one hash,
// one comparison) with the brotli decompression, and the whole serving step
// with the path handling and the content type.
// Run: build/bench/asset_bench
#include <benchmark/benchmark.h>

#include "context/asset_table.h"
#include "context/embedded_assets.h"
#include "desktop/asset_protocol.h"

namespace {

const vm::CompressedAssetTable& table() {
  static auto assets = vm::embedded_assets();
  return static_cast<const vm::CompressedAssetTable&>(*assets);
}

void BM_LookupOnly(benchmark::State& bench, const char* key) {
  for (auto _ : bench) benchmark::DoNotOptimize(table().find(key));
}

void BM_LookupAndDecompress(benchmark::State& bench, const char* key) {
  if (!table().find(key)) return bench.SkipWithError("not in the embedded page");
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto data = table().get(key);
    bytes += data->size();
    benchmark::DoNotOptimize(data);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Serve(benchmark::State& bench, const char* path) {
  for (auto _ : bench) benchmark::DoNotOptimize(desktop::serve_asset(table(), path, "velmarin://app"));
}

}  // namespace

BENCHMARK_CAPTURE(BM_LookupOnly, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_LookupAndDecompress, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_LookupAndDecompress, app_js, "/js/app.js");
BENCHMARK_CAPTURE(BM_LookupAndDecompress, styles_css, "/css/styles.css");
BENCHMARK_CAPTURE(BM_LookupAndDecompress, logo_white_png, "/assets/logo_white.png");
BENCHMARK_CAPTURE(BM_Serve, js_app_js, "/js/app.js");
BENCHMARK_CAPTURE(BM_Serve, unknown_path, "/no/such/page");
BENCHMARK_MAIN();
