/*
 * Replaces the simulation account with a fresh one: stop the engine, wait until the process search
 * finds none left, back up and clear the account's files, write the new balance, then launch and
 * wait for the port. The order matters, because a running engine could write over the new files,
 * and the new engine's starting amount has to be on disk before the launch.
 */
#include "engine/simulation_reset.h"

#include <chrono>
#include <thread>

#include "engine/slot_store.h"
#include "engine/stale_engines.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "platform/clock.h"
#include "shared/account_names.h"
#include "shared/amount.h"
#include "shared/backup.h"

namespace vm {
namespace {

// Together with the search made before the loop this allows 21 searches and 20 pauses of 250 ms,
// about 5 s of pausing.
constexpr int kLingerSearches = 20;
constexpr auto kLingerInterval = std::chrono::milliseconds(250);

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Steps of the local reset that ignore their own failures.
void reset_account_files(const std::filesystem::path& data_dir, double balance) {
  // Taken once, so that the database and the state file are backed up under the same time.
  const std::uint64_t stamp = unix_seconds_now();
  const auto& sim = engine_files(EngineMode::Simulation);
  for (std::string_view name : {sim.database, sim.state_file}) {
    const auto file = data_dir / std::string(name);
    if (present(file)) (void)move_to_backup(file, stamp);
    for (const std::string& companion : database_companions(name)) remove_quietly(data_dir / companion);
  }
  // A state file that couldn't be moved above is still in place; deleting it keeps the old state
  // from the new engine.
  remove_quietly(data_dir / std::string(sim.state_file));
  (void)write_starting_amount(data_dir, balance);
}

}  // namespace

Result<std::uint16_t> reset_local_simulation(const ResourceLookup& resources, AppState& state, double balance,
                                             std::uint64_t port_wait_seconds) {
  const auto& data_dir = state.data_dir;
  {
    EngineSlots::Lock slots(state.engine_slots);
    stop_local_engine(data_dir, EngineMode::Simulation, slots, StopWait::UntilExited);
  }
  // An engine that outlived the stop would write its old account over the
  // fresh one: nothing is touched until none is left.
  auto lingering = find_engine_pids(data_dir, EngineSearch::Simulation);
  for (int i = 0; i < kLingerSearches && !lingering.empty(); ++i) {
    std::this_thread::sleep_for(kLingerInterval);
    lingering = find_engine_pids(data_dir, EngineSearch::Simulation);
  }
  if (!lingering.empty())
    return fail(
        "a simulation engine is still running and would overwrite the new account — quit and reopen the app, then "
        "try again");

  reset_account_files(data_dir, balance);

  Result<ProcessId> pid = [&] {
    EngineSlots::Lock slots(state.engine_slots);
    return launch_into_slot(resources, data_dir, slots, EngineMode::Simulation);
  }();
  if (!pid) return std::move(pid).take_error();
  auto port = wait_for_started_engine(state, EngineMode::Simulation, *pid, port_wait_seconds);
  if (!port) return std::move(port).take_error();
  // The outer result held no failure; the inner optional is empty when the wait ended without a
  // port.
  if (*port) return **port;
  return fail("the simulation engine didn't restart in time");
}

}  // namespace vm
