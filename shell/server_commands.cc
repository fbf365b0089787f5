/*
 * Turns the page's calls about the remote server into runs of the install, control, disconnect and
 * resume bodies, and their results into answers. Each of these four commands moves its call
 * through run_as_task, builds its own ServerCommandDeps on the blocking pool, and then rejects
 * with the error or resolves with the value. Install and resume also have the window accept the
 * recorded certificate before they answer. The key and the pending note need just the data folder
 * and are returned directly to the caller.
 */
#include "shell/server_commands.h"

#include "desktop/args.h"
#include "server/install_resume.h"
#include "server/server_control.h"
#include "server/server_install.h"
#include "server/ssh_key.h"
#include "shared/install_note.h"
#include "shared/legal.h"
#include "shared/server_address.h"
#include "shared/server_record.h"
#include "shell/app_parts.h"
#include "shell/server_trust.h"

namespace vm {

namespace fs = std::filesystem;
using desktop::AppHandle;
using desktop::Invoke;
using desktop::Json;

// Both callbacks capture what they use by value, so they can run after this function has returned.
// Each is evaluated when a body asks: a missing 'server' folder fails only a body that needs it,
// and the legal record is looked up at that moment.
ServerCommandDeps make_server_command_deps(AppHandle app, LocalEngines engines) {
  const AppState& state = app_state(app);
  const fs::path data_dir = state.data_dir;
  return ServerCommandDeps{
      .data_dir = data_dir,
      .app_data_dir = state.app_data_dir,
      .program = state.program,
      .version = app.version(),
      .server_resources = [resources = resource_lookup(app)]() -> Result<fs::path> {
        if (std::optional<fs::path> folder = resources("server")) return *folder;
        return fail("couldn't find the resource folder 'server' of this build");
      },
      .legal_accepted = [data_dir] { return legal_accepted(data_dir); },
      .engines = std::move(engines),
  };
}

// A folder that can't be opened ends the call with its error, before any key is set up.
Result<std::string> server_key(const fs::path& data_dir) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return std::move(folder).take_error();
  return setup_ssh_key(*folder);
}

// Without a note the result is the JSON text null, so the caller gets valid JSON either way. Bytes
// that aren't valid UTF-8 come out as U+FFFD, where the default error handler would throw.
std::string server_pending(const fs::path& data_dir) {
  std::optional<InstallNote> note = load_install_note(data_dir);
  if (!note) return "null";
  Json answer = Json::object();
  answer["host"] = note->host;
  answer["started_at"] = note->started_at;
  answer["for"] = note->what == NoteFor::MoveBack ? "move_back" : "install";
  answer["message"] = pending_message(*note);
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Hands the call to a runtime task, which hands it on to the blocking pool:
// `body` reads the arguments there, does its work and answers the call, so
// nothing of it runs on the main thread or on a runtime worker.
template <class Body>
void run_as_task(AppHandle app, Invoke& call, Body body) {
  // The call moves into the first lambda and on into the second, so its responder travels with the
  // work; the caller's `call` is moved-from afterwards and must not be used. Both lambdas are
  // mutable because they move out of their captures.
  app.runtime().spawn([app, call = std::move(call), body = std::move(body)]() mutable {
    app.runtime().spawn_blocking([call = std::move(call), body = std::move(body)]() mutable { body(call); });
  });
}

}  // namespace

void server_install(AppHandle app, Invoke& call, LocalEngines engines) {
  run_as_task(app, call, [app, engines = std::move(engines)](Invoke& call) {
    Result<std::string> host = desktop::arg_text(call, "host");
    if (!host) return call.responder.reject(host.error());
    Result<bool> bring = desktop::arg_bool(call, "bring");
    if (!bring) return call.responder.reject(bring.error());
    // Parsed here, once: every step of the install takes the parsed value.
    const Result<ServerAddress> address = parse_server_address(*host);
    // `address` goes on as a Result, parse error included, so a bad address is left to the install
    // and not rejected here. `notes` is filled by the install and reported only with a success.
    InstallNotes notes;
    Result<ServerInfo> done = run_server_install(make_server_command_deps(app, engines), address,
                                                 *bring ? BringAccounts::Yes : BringAccounts::No, &notes);
    // Before the answer, so the page's first request to the server finds
    // its certificate accepted; also after a failure that kept a record.
    accept_server_certificate(app);
    if (!done) return call.responder.reject(done.error());
    call.responder.resolve_json_text(install_answer(*done, notes));
  });
}

void server_control(AppHandle app, Invoke& call, LocalEngines engines) {
  run_as_task(app, call, [app, engines = std::move(engines)](Invoke& call) {
    Result<std::string> mode = desktop::arg_text(call, "mode");
    if (!mode) return call.responder.reject(mode.error());
    Result<std::string> action = desktop::arg_text(call, "action");
    if (!action) return call.responder.reject(action.error());
    Result<std::string> done = run_server_control(make_server_command_deps(app, engines), *mode, *action);
    if (!done) return call.responder.reject(done.error());
    call.responder.resolve(Json(*done));
  });
}

void server_disconnect(AppHandle app, Invoke& call, LocalEngines engines) {
  run_as_task(app, call, [app, engines = std::move(engines)](Invoke& call) {
    Result<bool> move_back = desktop::arg_bool(call, "moveBack");
    if (!move_back) return call.responder.reject(move_back.error());
    Result<std::string> done = run_server_disconnect(make_server_command_deps(app, engines),
                                                     *move_back ? Disconnect::MoveBack : Disconnect::Forget);
    if (!done) return call.responder.reject(done.error());
    call.responder.resolve(Json(*done));
  });
}

void server_resume(AppHandle app, Invoke& call, LocalEngines engines) {
  run_as_task(app, call, [app, engines = std::move(engines)](Invoke& call) {
    const ServerCommandDeps deps = make_server_command_deps(app, engines);
    // Only a move-back note takes this branch; an install note, or none at all, goes on to
    // run_server_resume.
    if (std::optional<InstallNote> note = load_install_note(deps.data_dir); note && note->what == NoteFor::MoveBack) {
      Result<std::string> moved = run_move_back_resume(deps);
      if (!moved) return call.responder.reject(moved.error());
      return call.responder.resolve(Json(*moved));
    }
    Result<Settled> done = run_server_resume(deps);
    accept_server_certificate(app);
    if (!done) return call.responder.reject(done.error());
    // `record` is dereferenced for Server alone, so run_server_resume must set it for that place.
    // Unknown breaks out and rejects below, so the page gets the sentence as a failure, while Here
    // resolves with it.
    switch (done->place) {
      case BotsPlace::Server:
        return call.responder.resolve_json_text(serialize_server_info(*done->record));
      case BotsPlace::Here:
        return call.responder.resolve(Json(done->message));
      case BotsPlace::Unknown:
        break;
    }
    call.responder.reject(done->message);
  });
}

}  // namespace vm
