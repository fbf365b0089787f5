/*
 * Reads a version of exactly three dot-separated decimal numbers and gives none for anything else,
 * so "1.2.3" parses but "1.2" and "1.2.3-beta" do not.
 */
#include "desktop/context.h"

#include <charconv>

namespace desktop {

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // leading zero
    // A digit is known to stand here, so this fails only when the number overflows 64 bits.
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

}  // namespace desktop
