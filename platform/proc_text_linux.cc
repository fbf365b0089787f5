/*
 * Flattens a command line in place, and finds two numbers in a stat line by counting its
 * blank-separated words.
 */
#include "platform/proc_text.h"

#include <charconv>

namespace vm {
namespace {

template <class Number>
bool read_number(std::string_view word, Number& out) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  // from_chars stops at the first non-digit, so "12x" reads 12 but fails the end test; a value too
  // large for Number fails through ec.
  return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::string command_line_text(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The NULs at the end are gone by now, so the last argument leaves no trailing space.
  for (char& c : raw)
    if (c == '\0' || c == '\n' || c == '\r') c = ' ';
  return raw;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat stat;
  // Counting on from here, the state is field 3, the parent 4 and the start time 22.
  int field = 2;  // the name was field 2
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 4 && !read_number(word, stat.ppid)) return std::nullopt;
    if (field == 22) {
      if (!read_number(word, stat.start_time)) return std::nullopt;
      return stat;
    }
  }
  return std::nullopt;
}

}  // namespace vm
