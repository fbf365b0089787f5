// The names of the bots' account files in the data folder: the one table
// that the local simulation reset, the reset on the server, the server
// install and the move back all read. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/engine_files.h"

namespace vm {

// The seven base names, in their fixed order: both databases, both state
// files, both configurations, the starting amount.
const std::vector<std::string>& account_base_names();

// The files a database keeps beside itself: the name with "-wal" and with
// "-shm" appended.
std::vector<std::string> database_companions(std::string_view name);

// Each base name, followed for a ".db" name by its database companions:
// eleven data-folder names in order.
std::vector<std::string> account_file_variants(const std::vector<std::string>& base_names);

}  // namespace vm
