// Small text helpers: the one trim, the line split that every look-up in
// command output uses, and prefix tests. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vm {

// Removes leading and trailing white space, Unicode white space included
// (no-break space, the en/em spaces, the ideographic space and the like).
// The answer views `text`.
std::string_view trim_space(std::string_view text);

// Lines of command output: split at each line feed, a carriage return just
// before the line feed belongs to the line end, a line feed at the very end
// starts no further line, empty lines between others are kept.
std::vector<std::string_view> split_lines(std::string_view text);

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace vm
