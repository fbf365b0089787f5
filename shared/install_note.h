// The note an install or a move back keeps while the bots may run where no
// record of this app says. An install's is written before the installer
// starts on a server this app has no record of, and removed once the
// install's outcome is known (the record saved, or the server known not to
// run the bots); while it exists, where the bots run is not known: nothing
// starts here, and the server screen asks the server again
// (server/install_resume.h). A move back's is written before the server's
// bots are stopped and names how far it got (MoveBackStage); it is removed
// once the move back has ended or failed in a way that leaves nothing to
// finish, and a move back or "Check again" then carries on from it
// (server/server_control.h).
//
// It holds what a later look at the server needs: the typed address, the
// run id (which the remote commands and their files carry), the version
// sent, whether the install stopped this computer's bots, and a move back's
// stage and backup stamp. No secret: the bots' token is read back from the
// server and goes only into the sealed record. Stored as
// install_pending.json in the server folder, through a temporary file and a
// rename. No lock; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shared/server_record.h"

namespace vm {

enum class NoteFor { Install, MoveBack };

// How far a move back got: stopping the server's bots (whether they stopped
// is not known until the server says), copying their accounts here (they
// are stopped on the server, nothing runs here), or setting the server's
// copies aside (the accounts are in place and the bots run here).
enum class MoveBackStage { Stopping, Copying, SettingAside };

struct InstallNote {
  std::string host;            // the address as typed, trimmed
  std::string run;             // letters and digits only
  std::string version;         // this application's version, sent with the installer
  bool local_stopped = false;  // the install stopped this computer's bots to carry their accounts
  std::uint64_t started_at = 0;
  NoteFor what = NoteFor::Install;
  MoveBackStage stage = MoveBackStage::Stopping;  // a move back's
  std::uint64_t stamp = 0;                        // with SettingAside: the backup stamp of the server's copies
  friend bool operator==(const InstallNote&, const InstallNote&) = default;
};

// Whether the note keeps this computer's bots from starting: every install's,
// and a move back's until its accounts are in place here.
bool keeps_bots_stopped_here(const InstallNote& note);

std::filesystem::path install_note_path(const ServerFolder& folder);

// Writes the note; on failure answers the OS text, and no note is half there.
Result<void> save_install_note(const ServerFolder& folder, const InstallNote& note);

// The note, or none (also for a file that is not one).
std::optional<InstallNote> load_install_note(const ServerFolder& folder);
// The same from the data folder: none where its server folder is refused.
std::optional<InstallNote> load_install_note(const std::filesystem::path& data_dir);

// Removes the note; a failure is ignored (the next look at the server finds
// the same outcome and removes it then).
void remove_install_note(const ServerFolder& folder);

// A fresh run id: 16 random letters and digits.
std::string new_install_run();

// What the last look at the server found when the run's installer still
// works there.
inline constexpr std::string_view kInstallStillRunning = "the install is still running on the server";

// The sentence while the note stands (a start here is refused with it):
// that the bots stay stopped on this computer, and what to do; `why`, when
// given, is the clause that says what the last look at the server found.
std::string install_unresolved_message(std::string_view host, std::string_view why = {});

// The sentence for a note of either kind: where the bots are and what to
// do; `why` as above.
std::string pending_message(const InstallNote& note, std::string_view why = {});

}  // namespace vm
