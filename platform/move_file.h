// Moving a file within its folder without ever replacing another file: a
// backup must not overwrite an earlier backup of the same name.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vm {

// Renames `from` to `to` when nothing exists under `to`. On failure (also
// when `to` exists) answers the OS text and leaves both names as they were.
Result<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vm
