// The two folders of a run, each resolved once at start from the
// environment and handed down in AppState:
// - the data folder: "Velmarin" in APPDATA, or, when APPDATA is unset or not
//   valid text, in the XDG data folder (platform/paths.h);
// - the engine's own folder for its access token and credential markers
//   (AppState::app_data_dir): app_data_dir() of platform/paths.h, the rule
//   the engine follows too, and so on this system the data folder itself.
//   The two are kept apart because the engine names its folder by its own
//   rule, which is not the data folder's everywhere.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace vm {

// The data folder, resolved from the environment now.
std::filesystem::path resolve_data_dir();

// Resolves the data folder and creates it with its parents, the folder
// itself (also an existing one) and its `server` folder, where there is
// one, for this user only; a failure to create it is ignored (later file
// operations report their own errors). Answers the folder's real path, with
// every link on the way resolved: the one every later use takes (the
// engines' --data-dir, the server record), so nothing that changes a link
// afterwards can move the run elsewhere. Refused, as ssh refuses such a key
// folder, is a data folder reached through a link of another account's or
// through a folder above it that others can change (a sticky one such as
// /tmp aside, as long as the name on the way is the user's own), and a data
// folder or server folder that is still another account's, or that other
// accounts can still change, once it was to be made this user's (a folder
// made by another account in a folder open to all, say): that account could
// read the bots' accounts and put its own files there, a server record that
// sends the window to its own host among them. The refusal is one sentence
// for the user; nothing is read from the folder.
Result<std::filesystem::path> prepare_data_dir();

// Makes this run the one supervisor of `data_dir` (as prepare_data_dir
// answered it) for as long as the answered lock lives: the lock file
// "supervisor.lock" there, held until this process ends or restarts. The
// single-instance hand-over finds a running window only in its own runtime
// folder, so a start from another session (a login over ssh, cron, su) on the
// same data folder is stopped here, before it could kill and replace the
// running supervisor's engines. Fails with one sentence for the user when
// another process holds the lock; answers none when it cannot be taken at
// all (no data folder could be made: every file operation then fails on its
// own, and no engine can run there either).
Result<std::optional<FileLock>> claim_data_dir(const std::filesystem::path& data_dir);

// The engine's folder for its token and credential markers, resolved from
// the environment now.
std::filesystem::path resolve_app_data_dir();
// The same for the run: where it names the data folder (as on this system),
// the real path that prepare_data_dir answered, `data_dir`.
std::filesystem::path resolve_app_data_dir(const std::filesystem::path& data_dir);

}  // namespace vm
