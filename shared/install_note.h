// The note an install keeps while the server may hold the bots without a
// record that names them: written before the installer starts on a server
// this app has no record of, removed once the install's outcome is known
// (the record saved, or the server known not to run the bots). While it
// exists, where the bots run is not known: nothing starts here, and the
// server screen asks the server again (server/install_resume.h).
//
// It holds what a later look at the server needs: the typed address, the
// install's run id (which the remote command and its files carry), the
// version sent, and whether the install stopped this computer's bots. No
// secret: the bots' token is read back from the server and goes only into
// the sealed record. Stored as install_pending.json in the server folder,
// through a temporary file and a rename. No lock; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shared/server_record.h"

namespace vm {

struct InstallNote {
  std::string host;            // the address as typed, trimmed
  std::string run;             // letters and digits only
  std::string version;         // this application's version, sent with the installer
  bool local_stopped = false;  // the install stopped this computer's bots to carry their accounts
  std::uint64_t started_at = 0;
  friend bool operator==(const InstallNote&, const InstallNote&) = default;
};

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

}  // namespace vm
