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
//
// A move back keeps a note (shared/install_note.h) from before the server's
// bots stop until it has ended. A link lost on the way (ssh ending by
// itself after it logged in, or a time limit of this app's) leaves where
// the bots are for the server to tell: the move back is tried again, a few
// times over about a minute, from the stage its note names, and then left
// to a later move back or "Check again" (run_move_back_resume), with the
// sentence for that stage. Nothing starts here until the server's bots are
// known stopped and disabled and their accounts are in place here; the
// server's copies are set aside only after that, and a move back whose link
// is lost then answers that the bots run here and Check again finishes it.
// Forgetting the server drops a move back's note with the record.
Result<std::string> run_server_disconnect(const ServerCommandDeps& deps, Disconnect how);

// The screen's "Check again" for a move back that a lost link left
// unfinished: carries it on from its note. Fails with "no move back is
// waiting to be checked" without one, else as run_server_disconnect.
Result<std::string> run_move_back_resume(const ServerCommandDeps& deps);

}  // namespace vm
