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

namespace vm {

// The seven base names, in their fixed order.
const std::vector<std::string>& account_base_names();

// Each base name, and for a ".db" name also the name with "-wal" and with
// "-shm" appended: eleven data-folder names in order.
std::vector<std::string> account_file_variants(const std::vector<std::string>& base_names);

// The account files that exist: the eleven names in the data folder, then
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
