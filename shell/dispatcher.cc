#include "shell/dispatcher.h"

#include <string_view>

#include "desktop/args.h"
#include "engine/autostart.h"
#include "engine/stop.h"
#include "shared/legal.h"
#include "shared/server_record.h"
#include "shell/app_parts.h"
#include "shell/endpoints.h"
#include "shell/engine_commands.h"
#include "shell/server_commands.h"
#include "shell/start_checks.h"
#include "shell/update_commands.h"

namespace vm {
namespace {

using desktop::AppHandle;
using desktop::Invoke;
using desktop::Json;

// The dispatcher runs on the main thread, the window's own. A body that runs
// inline here (get_endpoints, stop_engine, legal_status,
// record_legal_acceptance, server_key, server_log, server_info) holds up the
// window and every other command until it answers. What such a body may
// wait for:
// - stop_engine: its engine's exit, once it is ended by force at once
//   (20 tests 250 ms apart, then a wait without a limit) and, when the
//   search finds other engines of the mode, the 3 s before they are ended
//   by force;
// - server_key: ssh-keygen, the first time, when it makes the key pair;
// - get_endpoints and stop_engine: the engine-slots lock, held meanwhile by
//   a start while it launches, a reset while it stops or launches, or a
//   server install while it stops both engines with waiting.
// Bodies that wait longer run elsewhere: the engine start and the reset on
// the blocking pool, the update commands as runtime tasks, the three server
// commands as tasks that run their bodies on the blocking pool.
void cmd_get_endpoints(AppHandle app, Invoke& call) { call.responder.resolve_json_text(get_endpoints(app_state(app))); }

void cmd_legal_status(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(legal_status(app_state(app).data_dir));
}

void cmd_record_legal_acceptance(AppHandle app, Invoke& call) {
  auto done = record_legal_acceptance(app_state(app).data_dir);
  if (done) call.responder.resolve(nullptr);
  else call.responder.reject(done.error());
}

void cmd_server_log(AppHandle app, Invoke& call) { call.responder.resolve(Json(server_log(app_state(app).data_dir))); }

void cmd_server_info(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(server_info(app_state(app).data_dir, app_state(app).program));
}

void cmd_server_pending(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(server_pending(app_state(app).data_dir));
}

void cmd_server_key(AppHandle app, Invoke& call) {
  auto key = server_key(app_state(app).data_dir);
  if (key) call.responder.resolve(Json(*key));
  else call.responder.reject(key.error());
}

void answer_port(const desktop::Responder& responder, const Result<std::uint16_t>& port) {
  if (port) responder.resolve(Json(*port));
  else responder.reject(port.error());
}

// On the blocking pool: its port wait of up to 45 s must not hold up the
// window or get_endpoints.
void cmd_start_engine(AppHandle app, Invoke& call) {
  auto mode = desktop::arg_text(call, "mode");
  if (!mode) return call.responder.reject(mode.error());
  app.runtime().spawn_blocking([app, mode = std::move(mode).value(), responder = call.responder] {
    answer_port(responder, start_engine(resource_lookup(app), app_state(app), mode));
  });
}

void cmd_stop_engine(AppHandle app, Invoke& call) {
  auto mode = desktop::arg_text(call, "mode");
  if (!mode) return call.responder.reject(mode.error());
  auto stopped = stop_engine(app_state(app), *mode);
  if (stopped) call.responder.resolve(nullptr);
  else call.responder.reject(stopped.error());
}

// On the blocking pool too: the reset waits for the stopped engine, for
// lingering ones and for the new engine's port (or for ssh on the server),
// none of which may hold up the window.
void cmd_reset_simulation(AppHandle app, Invoke& call) {
  auto balance = desktop::arg_number(call, "balance");
  if (!balance) return call.responder.reject(balance.error());
  app.runtime().spawn_blocking([app, balance = *balance, responder = call.responder] {
    answer_port(responder, reset_simulation(resource_lookup(app), app_state(app), balance));
  });
}

// Task commands: the dispatcher returns at once; the task answers when it ends.
void task_check_update(AppHandle app, Invoke& call) {
  app.runtime().spawn([app, call = std::move(call)]() mutable { check_update(app, std::move(call)); });
}

void task_install_update(AppHandle app, Invoke& call) {
  app.runtime().spawn([app, call = std::move(call)]() mutable { install_update(app, std::move(call)); });
}

// What the server commands may do to this application's engines.
LocalEngines local_engines(AppHandle app) {
  return {
      .stop_all_and_wait = [app] { stop_all_engines(app_state(app), StopWait::UntilExited); },
      .restart =
          [app](AlsoLive also_live) {
            auto& state = app_state(app);
            restart_local_engines(state, resource_lookup(app), also_live, start_checks(state));
          },
      .credentials_configured = start_checks(app_state(app)).credentials_configured,
  };
}

void task_server_install(AppHandle app, Invoke& call) { server_install(app, call, local_engines(app)); }
void task_server_control(AppHandle app, Invoke& call) { server_control(app, call, local_engines(app)); }
void task_server_disconnect(AppHandle app, Invoke& call) { server_disconnect(app, call, local_engines(app)); }
void task_server_resume(AppHandle app, Invoke& call) { server_resume(app, call, local_engines(app)); }

struct Command {
  std::string_view name;
  void (*run)(AppHandle, Invoke&);
};

constexpr Command kCommands[] = {
    {"get_endpoints", cmd_get_endpoints},    {"start_engine", cmd_start_engine},
    {"stop_engine", cmd_stop_engine},        {"reset_simulation", cmd_reset_simulation},
    {"legal_status", cmd_legal_status},      {"record_legal_acceptance", cmd_record_legal_acceptance},
    {"server_log", cmd_server_log},          {"server_info", cmd_server_info},
    {"check_update", task_check_update},     {"install_update", task_install_update},
    {"server_key", cmd_server_key},          {"server_install", task_server_install},
    {"server_control", task_server_control}, {"server_disconnect", task_server_disconnect},
    {"server_pending", cmd_server_pending},  {"server_resume", task_server_resume},
};

}  // namespace

bool command_dispatcher(AppHandle app, Invoke& call) {
  for (const auto& command : kCommands) {
    if (call.command == command.name) {
      command.run(app, call);
      return true;
    }
  }
  return false;
}

}  // namespace vm
