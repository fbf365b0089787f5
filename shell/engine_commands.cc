#include "shell/engine_commands.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/credentials.h"
#include "engine/slot_store.h"
#include "engine/stale_engines.h"
#include "engine/start_failure.h"
#include "engine/stop.h"
#include "platform/files.h"
#include "server/server_reset.h"
#include "shared/account_names.h"
#include "shared/amount.h"
#include "shared/backup.h"
#include "shared/legal.h"
#include "shared/server_record.h"

namespace vm {
namespace {

constexpr int kLingerSearches = 20;
constexpr auto kLingerInterval = std::chrono::milliseconds(250);

std::string server_message(const std::string& host) {
  return "Your bots run on your server (" + host +
         "), so this app doesn't run its own. To run them on this computer again, use \"Move the bots back\" on "
         "the Run on a server screen.";
}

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
  const std::uint64_t stamp = unix_now();
  const auto& sim = engine_files(EngineMode::Simulation);
  for (std::string_view name : {sim.database, sim.state_file}) {
    const auto file = data_dir / std::string(name);
    if (present(file)) (void)move_to_backup(file, stamp);
    for (const std::string& companion : database_companions(name)) remove_quietly(data_dir / companion);
  }
  remove_quietly(data_dir / std::string(sim.state_file));
  (void)write_starting_amount(data_dir, balance);
}

// The port of the engine `pid` just stored in the mode's slot, none after
// the limit. An engine that refused to start (a bad token file, say) ends at
// once: its own sentence beats waiting out the limit for a port that never
// comes. Runs without the lock.
Result<std::optional<std::uint16_t>> wait_for_started_engine(AppState& state, EngineMode mode, ProcessId pid,
                                                             std::uint64_t limit_seconds) {
  bool stopped = false;
  auto port = wait_engine_port(state.data_dir, mode, limit_seconds,
                               [&] { return stopped = engine_stopped_at_start(state, mode, pid); });
  if (!port && stopped) {
    EngineSlots::Lock slots(state.engine_slots);
    if (auto& failure = slots.start_failure(mode)) return fail(*failure);
  }
  return port;
}

Result<std::uint16_t> reset_locally(const ResourceLookup& resources, AppState& state, double balance,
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
  if (*port) return **port;
  return fail("the simulation engine didn't restart in time");
}

}  // namespace

Result<std::uint16_t> port_or_engine_starting(std::optional<std::uint16_t> port) {
  if (port) return *port;
  return fail("engine is starting…");
}

Result<std::uint16_t> port_or_start_timeout(std::optional<std::uint16_t> port, EngineMode mode) {
  if (port) return *port;
  return fail("the " + std::string(engine_files(mode).word) + " engine didn't start in time");
}

Result<std::uint16_t> start_engine(const ResourceLookup& resources, AppState& state, std::string_view mode_word,
                                   std::uint64_t port_wait_seconds) {
  auto mode = parse_mode(mode_word);
  if (!mode) return fail("unknown mode");
  const auto& data_dir = state.data_dir;
  auto server = read_server_record(data_dir, state.program);
  if (!server) return std::move(server).take_error();
  if (*server) return fail(server_message((*server)->host));
  if (*mode == EngineMode::Live) {
    if (!legal_accepted(data_dir))
      return fail(
          "The licence and risk disclosure have not been accepted on this computer. Live trading stays disabled "
          "until they are.");
    if (!credentials_configured(state.app_data_dir))
      return fail(
          "No exchange credentials saved. Add your API key on the Connection screen before starting the live bot.");
  }
  ProcessId pid = 0;
  {
    EngineSlots::Lock slots(state.engine_slots);
    auto& slot = slots[*mode];
    if (slot) {
      if (!slot->try_wait()) return port_or_engine_starting(read_engine_port(data_dir, *mode));
      // Ended on its own: reap it and start afresh.
      slot->wait();
      slot.reset();
    }
    Result<ProcessId> launched = launch_into_slot(resources, data_dir, slots, *mode);
    if (!launched) return std::move(launched).take_error();
    pid = *launched;
  }
  auto port = wait_for_started_engine(state, *mode, pid, port_wait_seconds);
  if (!port) return std::move(port).take_error();
  return port_or_start_timeout(*port, *mode);
}

Result<void> stop_engine(AppState& state, std::string_view mode_word) {
  auto mode = parse_mode(mode_word);
  if (!mode) return fail("unknown mode");
  EngineSlots::Lock slots(state.engine_slots);
  stop_local_engine(state.data_dir, *mode, slots, StopWait::UntilExited);
  return {};
}

Result<std::uint16_t> reset_simulation(const ResourceLookup& resources, AppState& state, double balance,
                                       std::uint64_t port_wait_seconds) {
  auto server = read_server_record(state.data_dir, state.program);
  if (!server) return std::move(server).take_error();
  if (*server) {
    if (!(balance > 0) || !std::isfinite(balance)) return fail("Pick a starting amount above zero.");
    return reset_simulation_on_server(state.data_dir, (*server)->host, balance);
  }
  return reset_locally(resources, state, balance, port_wait_seconds);
}

}  // namespace vm
