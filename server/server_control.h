// Acting on the bots once they run on the user's server: one fixed remote
// command on one bot's systemd unit (log, stop, start, restart), and the
// end of the server's use: forget it, or move the bots back to this
// computer with their accounts. Blocking (ssh, tar); runs on the blocking
// pool; takes no lock of its own (the engine hooks take theirs).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/server_command_deps.h"

namespace vm {

// The remote command's standard output (for "log", the bot's log and
// journal lines fit for the window: display_text with their line breaks),
// or one error sentence.
// mode: "live", or "paper" / "sim" / "simulation"; action: "log", "stop",
// "start" or "restart".
Result<std::string> run_server_control(const ServerCommandDeps& deps, std::string_view mode, std::string_view action);

enum class Disconnect { Forget, MoveBack };

// Forgets the server, or moves the bots back. Answers the message for the
// user, or one error sentence. A move back brings home only the eleven
// account names, as plain files directly in the data folder; every other
// member of the server's archive (paths, "..", links, other names) is left
// unpacked. The download is bounded in bytes (deps.move_back) and in
// time (deps.limits.download), and the archive is listed within its
// bounds, checked against the room on the data folder's disk, unpacked and
// checked before this computer's account files are moved to their ".bak-"
// names: when anything of that fails, they stay as they were, the record is
// kept and the server's bots are started again as they were.
Result<std::string> run_server_disconnect(const ServerCommandDeps& deps, Disconnect how);

}  // namespace vm
