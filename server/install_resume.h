// Where the bots run after an install that lost its link to the server
// half-way, asked of the server itself: the install's note (shared/
// install_note.h) names the run, and one look at the server tells whether
// that run's installer still works there, whether the bots' services run
// or are set to run, and, where they do, gives back what the installer's
// last lines would have said (the address, the token, the certificate) from
// the files it left. Only the server's answer moves the bots: a record when
// they run there, this computer's bots started again when they don't, and
// nothing while it can't be known. Blocking (ssh); the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "platform/result.h"
#include "server/server_command_deps.h"
#include "shared/install_note.h"
#include "shared/server_record.h"

namespace vm {

// The remote command of an install: the upload unpacked into a fresh
// folder of root's that carries the run's id in its name, then the
// installer, but only once the run has claimed /run/<upload prefix>.<run>,
// which a look at the server (bots_probe) may claim first to keep a stalled
// upload from ever starting the installer. The folder goes whatever the
// installer did, and the installer's exit code is the command's.
std::string remote_install_command(const std::string& site, bool with_import, std::string_view run);

// The look at the server for `note`'s run, as one remote command line.
std::string bots_probe(const InstallNote& note);

enum class BotsPlace { Server, Here, Unknown };

struct BotsFound {
  BotsPlace place = BotsPlace::Unknown;
  std::optional<ServerInfo> record;  // with Server: the record, as the installer would have reported it
  std::string why;                   // with Unknown: why it can't be told, one clause
};

// Reads the probe's answer: the run's installer still at work, or services
// that run (or are set to run) without what the app needs to reach them,
// leave it unknown; services that run with a usable address and token are
// the server's bots; neither is the bots here. `installed_at` stamps the record.
BotsFound read_bots_probe(std::string_view answer, const InstallNote& note, std::uint64_t installed_at);

// One look at the server (a failure to reach it leaves the place unknown).
BotsFound look_for_bots(const ServerCommandDeps& deps, const ServerFolder& folder, const InstallNote& note);

// What settling an install's note did, and the sentence for it.
struct Settled {
  BotsPlace place = BotsPlace::Unknown;
  std::optional<ServerInfo> record;  // with Server: the saved record
  std::string message;               // with Here and Unknown
};

// install.log's line for where a look at the server found the bots.
std::string_view found_line(BotsPlace place);

// Acts on what was found: the server's bots get their record (sealed under
// `key`) and this computer's stop; with none on the server this computer's
// bots start again when the install had stopped them; either way the note
// goes. Unknown changes nothing and keeps the note. `lost` opens the
// sentence (what happened to the install).
Settled settle_install(const ServerCommandDeps& deps, const ServerFolder& folder, const SealingKey& key,
                       const InstallNote& note, const BotsFound& found, std::string_view lost);

// The screen's "Check again": one look at the server for the note and its
// effect, both written to install.log below the install's own lines. Fails with "no install is waiting to be checked"
// without a note.
Result<Settled> run_server_resume(const ServerCommandDeps& deps);

}  // namespace vm
