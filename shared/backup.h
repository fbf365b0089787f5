// Keeping the older copy of a data-folder file under "{name}.bak-{stamp}"
// before a newer one takes its place: the local simulation reset and the
// move back from the server both keep theirs this way. A backup never
// replaces another: when the name is taken (two backups within one
// second), the first free "{name}.bak-{stamp}.{n}" is used instead.
// File-system work only; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace vm {

// Moves `file` (a plain file, a link or a folder) to its backup name and
// answers that name. On failure answers the OS text and leaves `file` where
// it was.
Result<std::filesystem::path> move_to_backup(const std::filesystem::path& file, std::uint64_t stamp);

}  // namespace vm
