// The bots' account files, as the server install carries them over and the
// move back brings them home, and the staging copy of the installer tree.
// Only these names ever cross between this computer and the server;
// "credentials.json" and "configured" go up but never come back.
// File-system work only; any thread; no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shared/account_names.h"

namespace vm {

// The account files that exist: the eleven names of shared/account_names.h in the data folder, then
// "credentials.json" and "configured" in the application data folder.
std::vector<std::filesystem::path> list_account_files(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& app_data_dir);

// Whether "credentials.json" exists in the folder.
bool credentials_file_present(const std::filesystem::path& folder);

// Copies the source folder's tree into the target (made with its parents),
// leaving out "__pycache__" and ".DS_Store" at every level and following
// links to folders. Ends at the first failure with the OS text; nothing is
// undone.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vm
