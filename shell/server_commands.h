// The shell commands of the remote-server feature, as the dispatcher calls
// them: the adapters between a call and the bodies in server/. `server_key`
// runs inline on the main thread. The three others take the whole call and
// the LocalEngines of this application (see server/server_command_deps.h), the
// only way the bodies reach the engines on this computer: they start a task
// on the asynchronous runtime, which hands the call to the blocking pool;
// there the body reads the arguments (refusing a missing or mistyped one),
// runs and answers through the call's responder.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/app.h"
#include "desktop/invoke.h"
#include "platform/result.h"
#include "server/server_command_deps.h"

namespace vm {

// The public key for the page (makes the pair the first time).
Result<std::string> server_key(const std::filesystem::path& data_dir);

// "host": text, "bring": boolean; answers the ServerInfo (answer form).
void server_install(desktop::AppHandle app, desktop::Invoke& call, LocalEngines engines);
// "mode": text, "action": text; answers the remote output as a string.
void server_control(desktop::AppHandle app, desktop::Invoke& call, LocalEngines engines);
// "moveBack": boolean; answers the message as a string.
void server_disconnect(desktop::AppHandle app, desktop::Invoke& call, LocalEngines engines);
// No argument: asks the server where the bots run after an install that
// lost its link; answers the ServerInfo when they run there, the sentence
// as a string when they run here, and fails with the sentence while it
// can't be told. After a move back that lost its link it carries the move
// back on, and answers as server_disconnect.
void server_resume(desktop::AppHandle app, desktop::Invoke& call, LocalEngines engines);

// The install or move back waiting to be checked, as {"host": text,
// "started_at": n, "for": "install" or "move_back", "message": the
// sentence for it}, or null.
std::string server_pending(const std::filesystem::path& data_dir);

// What the bodies run with, built from the application handle.
ServerCommandDeps make_server_command_deps(desktop::AppHandle app, LocalEngines engines);

}  // namespace vm
