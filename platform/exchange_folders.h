// Putting one folder in place of another so that a crash at any moment
// leaves each name holding one whole folder: the two names are exchanged in
// one step of the file system (Linux: renameat2 with RENAME_EXCHANGE).
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vm {

// Exchanges the folders `a` and `b` (same file system, both present). A
// file system that cannot exchange in one step gets three renames through a
// free name beside `a`; there, a crash between them leaves `a` under that
// name. On failure answers the OS text with both folders where they were.
Result<void> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes everything of the file system that holds `path` to disk, so that
// what was written before survives a power cut. On failure the OS text.
Result<void> sync_file_system(const std::filesystem::path& path);

}  // namespace vm
