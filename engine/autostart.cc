#include "engine/autostart.h"

#include "engine/credentials.h"
#include "engine/launch.h"
#include "engine/runtime_file.h"
#include "engine/slot_store.h"
#include "engine/stale_engines.h"
#include "engine/stop.h"
#include "shared/legal.h"
#include "shared/server_record.h"

namespace vm {
namespace {

// A launch failure is dropped: the page learns of a missing engine from the
// endpoints report and from a later start.
void launch_and_store(desktop::AppHandle app, AppState& state, const std::filesystem::path& data_dir,
                      EngineMode mode) {
  if (auto child = spawn_engine(app, data_dir, mode)) store_started_engine(state, mode, std::move(child).value());
}

}  // namespace

bool live_prerequisites_hold(const std::filesystem::path& data_dir) {
  return credentials_configured() && legal_accepted(data_dir);
}

void autostart_engines(desktop::AppHandle app, const std::filesystem::path& data_dir) {
  AppState& state = app.state<AppState>();
  kill_engine_pids(find_engine_pids(data_dir, EngineSearch::AnyMode));
  remove_runtime_file(data_dir, EngineMode::Simulation);
  remove_runtime_file(data_dir, EngineMode::Live);
  if (load_server_info(data_dir)) return;
  launch_and_store(app, state, data_dir, EngineMode::Simulation);
  if (live_prerequisites_hold(data_dir)) launch_and_store(app, state, data_dir, EngineMode::Live);
}

void restart_local_engines(desktop::AppHandle app, AppState& state, const std::filesystem::path& data_dir,
                           AlsoLive also_live) {
  if (!engine_running(state, EngineMode::Simulation)) launch_and_store(app, state, data_dir, EngineMode::Simulation);
  if (also_live == AlsoLive::No) return;
  if (!live_prerequisites_hold(data_dir) || engine_running(state, EngineMode::Live)) return;
  launch_and_store(app, state, data_dir, EngineMode::Live);
}

}  // namespace vm
