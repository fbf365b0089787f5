#include "engine/autostart.h"

#include "engine/credentials.h"
#include "engine/launch.h"
#include "engine/runtime_file.h"
#include "engine/slot_store.h"
#include "engine/stale_engines.h"
#include "engine/start_failure.h"
#include "engine/stop.h"
#include "shared/legal.h"
#include "shared/server_record.h"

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

bool live_prerequisites_hold(const AppState& state) {
  return credentials_configured(state.app_data_dir) && legal_accepted(state.data_dir);
}

void autostart_engines(AppState& state, const ResourceLookup& resources) {
  const auto& data_dir = state.data_dir;
  kill_engine_pids(find_engine_pids(data_dir, EngineSearch::AnyMode));
  remove_runtime_file(data_dir, EngineMode::Simulation);
  remove_runtime_file(data_dir, EngineMode::Live);
  // A server folder that can't be read may hide a record: the bots may run
  // on the server, so none starts here.
  if (auto record = read_server_record(data_dir, state.program); !record || *record) return;
  launch_and_store(state, resources, EngineMode::Simulation);
  if (live_prerequisites_hold(state)) launch_and_store(state, resources, EngineMode::Live);
}

void restart_local_engines(AppState& state, const ResourceLookup& resources, AlsoLive also_live) {
  if (!read_server_record(state.data_dir, state.program)) return;
  if (!engine_running(state, EngineMode::Simulation)) launch_and_store(state, resources, EngineMode::Simulation);
  if (also_live == AlsoLive::No) return;
  if (!live_prerequisites_hold(state) || engine_running(state, EngineMode::Live)) return;
  launch_and_store(state, resources, EngineMode::Live);
}

}  // namespace vm
