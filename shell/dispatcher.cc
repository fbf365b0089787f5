#include "shell/dispatcher.h"

#include <string_view>

#include "desktop/args.h"
#include "server/server_record.h"
#include "shell/app_state.h"
#include "shell/endpoints.h"
#include "shell/legal.h"
#include "shell/update_commands.h"

namespace vm {
namespace {

using desktop::AppHandle;
using desktop::Invoke;
using desktop::Json;

// Inline commands run to completion here, on the main thread.
void cmd_get_endpoints(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(get_endpoints(app.state<AppState>()));
}

void cmd_legal_status(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(legal_status(app.state<AppState>().data_dir));
}

void cmd_record_legal_acceptance(AppHandle app, Invoke& call) {
  auto done = record_legal_acceptance(app.state<AppState>().data_dir);
  if (done) call.responder.resolve(nullptr);
  else call.responder.reject(done.error());
}

void cmd_server_log(AppHandle app, Invoke& call) {
  call.responder.resolve(Json(server_log(app.state<AppState>().data_dir)));
}

void cmd_server_info(AppHandle app, Invoke& call) {
  call.responder.resolve_json_text(server_info(app.state<AppState>().data_dir));
}

// Task commands: the dispatcher returns at once; the task answers when it ends.
void task_check_update(AppHandle app, Invoke& call) {
  app.runtime().spawn([app, call = std::move(call)]() mutable { check_update(app, std::move(call)); });
}

struct Command {
  std::string_view name;
  void (*run)(AppHandle, Invoke&);
};

constexpr Command kCommands[] = {
    {"get_endpoints", cmd_get_endpoints},
    {"legal_status", cmd_legal_status},
    {"record_legal_acceptance", cmd_record_legal_acceptance},
    {"server_log", cmd_server_log},
    {"server_info", cmd_server_info},
    {"check_update", task_check_update},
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
