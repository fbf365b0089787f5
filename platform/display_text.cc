#include "platform/display_text.h"

#include <cstdint>

#include "platform/utf8.h"

namespace vm {
namespace {

// The code point of one well-formed sequence.
std::uint32_t code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

bool removed(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x180E || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

bool blanked(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string display_text(std::string_view bytes, LineBreaks breaks) {
  const std::string text = to_utf8_lossy(bytes);
  const bool keep = breaks == LineBreaks::Keep;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    const std::string_view sequence = std::string_view(text).substr(i, n);
    i += n;
    const std::uint32_t c = code_point(sequence);
    if (keep && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (keep && c == '\r' && i < text.size() && text[i] == '\n') {
      continue;
    } else if (removed(c)) {
      continue;
    } else if (blanked(c)) {
      out += ' ';
    } else {
      out.append(sequence);
    }
  }
  return out;
}

}  // namespace vm
