// Putting one folder in place of another so that a crash at any moment
// leaves each name holding one whole folder: the two names are exchanged in
// one step of the file system (Linux: renameat2 with RENAME_EXCHANGE). There
// is no fallback of several renames: between them a name would hold nothing.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vm {

// What exchange_folders answers on a file system that cannot exchange two
// names in one step (NFS, some older ones).
inline constexpr const char* kNoOneStepExchange = "its file system cannot swap two folders in one step";

// Exchanges the folders `a` and `b` (same file system, both present). On
// failure answers the OS text, or kNoOneStepExchange, with both folders
// where they were.
Result<void> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes everything of the file system that holds `path` to disk, so that
// what was written before survives a power cut. On failure the OS text.
Result<void> sync_file_system(const std::filesystem::path& path);

}  // namespace vm
