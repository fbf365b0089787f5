#include "shell/engine_commands.h"

#include "engine/simulation_reset.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "server/server_reset.h"
#include "shared/server_record.h"
#include "shell/start_checks.h"

namespace vm {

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
  if (*server) return reset_simulation_on_server(state.data_dir, (*server)->host, balance);
  return reset_local_simulation(resources, state, balance, port_wait_seconds);
}

}  // namespace vm
