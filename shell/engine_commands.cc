#include "shell/engine_commands.h"

#include "engine/simulation_reset.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "server/server_reset.h"
#include "shared/install_note.h"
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
  Result<ServerFolder> folder = open_server_folder(state.data_dir);
  if (!folder) return std::move(folder).take_error();
  // The accounts here may be the ones an unfinished install carried to the
  // server, whose bots may run on them, and a move back on its way may be
  // bringing the server's: both sides stay as they are meanwhile.
  if (std::optional<InstallNote> pending = load_install_note(*folder); pending && keeps_bots_stopped_here(*pending))
    return fail(pending_message(*pending));
  if (std::optional<ServerInfo> server = load_server_info(*folder, state.program))
    return reset_simulation_on_server(*folder, server->host, balance);
  return reset_local_simulation(resources, state, balance, port_wait_seconds);
}

}  // namespace vm
