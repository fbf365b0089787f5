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

#include "platform/result.h"

namespace vm {

// The data folder, resolved from the environment now.
std::filesystem::path resolve_data_dir();

// Resolves the data folder and creates it with its parents, the folder
// itself (also an existing one) and its `server` folder, where there is
// one, for this user only; a failure to create it is ignored (later file
// operations report their own errors). A data folder or server folder that
// is still another account's, or that other accounts can still change,
// once it was to be made this user's (a folder made by another account in
// a folder open to all, say) is refused, as ssh refuses such a key folder:
// that account could read the bots' accounts and put its own files there,
// a server record that sends the window to its own host among them. The
// refusal is one sentence for the user; nothing is read from the folder.
Result<std::filesystem::path> prepare_data_dir();

// The engine's folder for its token and credential markers, resolved from
// the environment now.
std::filesystem::path resolve_app_data_dir();

}  // namespace vm
