// Reading the text of Linux's per-process files (/proc/<pid>/cmdline and
// /proc/<pid>/stat) into what the process list needs. Any other program can
// choose its own arguments and name, so both readers take any bytes.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// A command line as the process list shows it: the arguments, which end in
// NUL bytes, joined by single spaces. A line break inside an argument
// becomes a space too, so one process is always one line of the listing.
std::string command_line_text(std::string raw);

struct ProcStat {
  std::uint32_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// The parent and the start time from a stat file ("pid (name) state ppid
// … starttime …"); the name may hold blanks and parentheses, so fields are
// counted after the last ')'. None when the text is cut short or a field is
// not a number.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace vm
