/*
 * Trims white space and splits lines by moving the bounds of string views, so nothing is copied
 * and the text must outlive the answers. Trimming takes one character at a time off each end,
 * comparing UTF-8 bytes directly. The test for the back reuses the one for the front on short
 * tails.
 */
#include "platform/text.h"

namespace vm {

namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0.
  if (c == 0xC2 && s.size() >= 2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (c == 0xE1 && s.substr(0, 3) == "\xE1\x9A\x80") return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;                                           // U+205F
  }
  if (s.substr(0, 3) == "\xE3\x80\x80") return 3;  // U+3000
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
size_t space_at_back(std::string_view s) {
  for (size_t len : {1, 2, 3}) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    // The match must fill the whole tail: for " x" the front test answers 1, not 2, so the x
    // stays.
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (size_t n = space_at_front(text)) text.remove_prefix(n);
  while (size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    // Without a line feed after it, a final carriage return stays in the line, and only one is
    // ever removed.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace vm
