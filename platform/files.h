// Whole-file reads and writes with the error texts users see.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace vm {

// The file's bytes; on failure the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's text when it reads and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates the file or empties it, then writes all of `text`. No temporary
// file; on failure answers the OS text and the file may be short.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

// Reads the open file or pipe to its end. On failure answers the OS text.
Result<std::string> read_all(NativeHandle file);

// Writes all of `bytes`, retrying short writes. On failure answers the OS text.
Result<void> write_all(NativeHandle file, std::string_view bytes);

// Creates the folder with its missing parents and makes it (also when it
// existed) readable and writable by this user only. Failures are ignored:
// whatever then uses the folder reports its own error.
void create_private_dir(const std::filesystem::path& path);

}  // namespace vm
