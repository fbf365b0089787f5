// Whole-file reads and writes with the error texts users see.
//
// The files of the data folder (tokens, records, markers, logs) are read and
// written only through `read_small_file`, `read_file_tail` (a log's end) and
// `open_for_writing` (which `write_file` uses): another process may have put
// a link, a FIFO or a device under one of their names, so none follows a
// link at the final name, none blocks on a FIFO or a device, and all refuse
// anything but a regular file. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace vm {

// The bound of a record file of the data folder (runtime files, the legal
// and server records, the starting amount).
inline constexpr std::size_t kRecordFileLimit = 64 * 1024;

// The file's bytes; on failure the OS text. For files outside the data folder.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's bytes when it is a regular file (not a link) of at most `limit`
// bytes; none when it is missing, unreadable, a link, a FIFO, a device, a
// folder or larger. Never blocks on what it finds there.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// `read_small_file` that says why it refused: the OS text (a link reads as
// the OS's refusal to follow it), "<path> is not a regular file" for a FIFO,
// a device or a folder, "<path> is larger than <limit> bytes".
Result<std::string> read_small_file_or_error(const std::filesystem::path& path, std::size_t limit);

// The size of a regular file (not a link); none for anything else or a
// missing file. Never blocks on what it finds there.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// The end of a growing regular file (a log): the bytes from offset `from`
// on, but only the last `limit` of them; from its beginning when the file
// is now shorter than `from`. Refuses what `read_small_file` refuses, with
// none.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t from, std::size_t limit);

// `read_small_file` whose bytes are also valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t limit);

enum class OpenFor {
  Replace,    // the file is emptied first
  Append,     // every write lands at its end
  CreateNew,  // refused when anything already has the name
};

// Opens a regular file for writing, creating it with `permissions` when
// missing. A link at the name, a FIFO, a device or a folder is refused, without
// blocking and without touching what it points at. On failure answers the OS
// text.
Result<OwnedHandle> open_for_writing(const std::filesystem::path& path, OpenFor how, unsigned permissions = 0600);

// Creates the file (mode 0600) or empties it, then writes all of `text`,
// through `open_for_writing`. No temporary file; on failure answers the OS
// text and the file may be short.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

// Opens a file for reading, close-on-exec. For files outside the data
// folder's records (an archive this program made). On failure answers the
// OS text.
Result<OwnedHandle> open_for_reading(const std::filesystem::path& path);

// Reads what the file or pipe holds now, at most `capacity` bytes: 0 at its
// end. On failure answers the OS text.
Result<std::size_t> read_some(NativeHandle file, char* buffer, std::size_t capacity);

// Reads the open file or pipe to its end. On failure answers the OS text.
Result<std::string> read_all(NativeHandle file);

// Writes all of `bytes`, retrying short writes. On failure answers the OS text.
Result<void> write_all(NativeHandle file, std::string_view bytes);

// Creates the folder with its missing parents and makes it (also when it
// existed) readable and writable by this user only. Failures are ignored:
// whatever then uses the folder reports its own error.
void create_private_dir(const std::filesystem::path& path);

// Whether `path` is a plain file: a regular file, not a link to one, and
// not a second name of a file that also lives elsewhere (one hard link).
bool is_plain_file(const std::filesystem::path& path);

}  // namespace vm
