#include "engine/autostart.h"

#include "engine/launch.h"
#include "engine/runtime_file.h"
#include "engine/slot_store.h"
#include "engine/stale_engines.h"
#include "engine/start_failure.h"
#include "engine/stop.h"

namespace vm {
namespace {

// A launch failure is dropped: the page learns of a missing engine from the
// endpoints report and from a later start.
void launch_and_store(AppState& state, const ResourceLookup& resources, EngineMode mode) {
  const std::uint64_t log_start = engine_log_end(state.data_dir, mode);
  if (auto child = spawn_engine(resources, state.data_dir, mode))
    store_started_engine(state, mode, std::move(child).value(), log_start);
}

}  // namespace

void autostart_engines(AppState& state, const ResourceLookup& resources, const StartChecks& checks) {
  const auto& data_dir = state.data_dir;
  kill_engine_pids(find_engine_pids(data_dir, EngineSearch::AnyMode));
  remove_runtime_file(data_dir, EngineMode::Simulation);
  remove_runtime_file(data_dir, EngineMode::Live);
  if (!bots_run_here(checks)) return;
  launch_and_store(state, resources, EngineMode::Simulation);
  if (live_allowed(checks)) launch_and_store(state, resources, EngineMode::Live);
}

void restart_local_engines(AppState& state, const ResourceLookup& resources, AlsoLive also_live,
                           const StartChecks& checks) {
  if (!checks.server_host()) return;
  // Each look and its launch are two takings of the lock, and that is
  // harmless: an engine that another thread starts in between keeps its
  // slot, and store_started_engine ends the one launched here.
  if (!engine_running(state, EngineMode::Simulation)) launch_and_store(state, resources, EngineMode::Simulation);
  if (also_live == AlsoLive::No) return;
  if (!live_allowed(checks) || engine_running(state, EngineMode::Live)) return;
  launch_and_store(state, resources, EngineMode::Live);
}

}  // namespace vm
