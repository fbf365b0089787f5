// The server install: puts both bots on the user's own Linux server (or
// updates the program there), optionally carrying this computer's accounts
// over, and makes the app use the server from then on.
//
// One call does the whole job on the calling thread (the blocking pool):
// legal gate, key, probe, staging and packing the upload, one ssh
// connection with the archive on its standard input, the transcript into
// install.log line by line, then the record and the local engines. The
// bots' token reaches only the record, never install.log or an error text.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/server_command_deps.h"
#include "shared/server_address.h"
#include "shared/server_record.h"

namespace vm {

// Whether an install on a server without bots carries this computer's
// accounts over (the page's "bring").
enum class BringAccounts { No, Yes };

// What a successful install says besides the record.
struct InstallNotes {
  // The accounts were to be carried, but the server already had bots: they
  // kept their own accounts, and this computer's stayed here.
  bool kept_server_accounts = false;
  // The connection was lost during the install, and the server, asked
  // again, runs the bots: the record was read back from it.
  bool reconnected = false;
};

// Answers the stored record, or the one error sentence of the failure
// (with the sentence that says what became of the local bots). `notes`,
// when given, receives what a successful install says besides.
// `address` is the typed host as the command read it, parsed once there;
// every step takes it as parsed. A refusal of the typed text is answered
// where the install first reaches the server, after the legal gate and the
// key, and goes into install.log as a failed first contact does.
Result<ServerInfo> run_server_install(const ServerCommandDeps& deps, const Result<ServerAddress>& address,
                                      BringAccounts bring, InstallNotes* notes = nullptr);

// The command's answer: the record's answer form (serialize_server_info),
// with "kept_server_accounts": true and "reconnected": true after it when
// the notes say so.
std::string install_answer(const ServerInfo& record, const InstallNotes& notes);

// Appends the text and a line feed to install.log; failures are ignored.
void append_install_log(const ServerFolder& folder, std::string_view text);

}  // namespace vm
