#include "shell/engine_commands.h"

#include <cmath>

#include "engine/credentials.h"
#include "engine/simulation_reset.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "server/server_reset.h"
#include "shared/legal.h"
#include "shared/server_record.h"

namespace vm {
namespace {

// Where this program keeps what a start asks about: the server record and
// the legal record in the data folder, the engine's credential markers in
// its own folder.
StartChecks start_checks(const AppState& state) {
  return {
      .server_host = [&state]() -> Result<std::optional<std::string>> {
        auto server = read_server_record(state.data_dir, state.program);
        if (!server) return std::move(server).take_error();
        if (!*server) return std::optional<std::string>();
        return std::optional<std::string>((*server)->host);
      },
      .legal_accepted = [&state] { return legal_accepted(state.data_dir); },
      .credentials_configured = [&state] { return credentials_configured(state.app_data_dir); },
  };
}

}  // namespace

Result<std::uint16_t> start_engine(const ResourceLookup& resources, AppState& state, std::string_view mode_word,
                                   std::uint64_t port_wait_seconds) {
  auto mode = parse_mode(mode_word);
  if (!mode) return fail("unknown mode");
  return start_local_engine(resources, state, *mode, start_checks(state), port_wait_seconds);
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
  return reset_local_simulation(resources, state, balance, port_wait_seconds);
}

}  // namespace vm
