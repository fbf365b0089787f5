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

enum class Action { kKeep, kRemove, kBlank };

struct Range {
  std::uint32_t first;
  std::uint32_t last;
  Action action;
};

constexpr Range kTable[] = {
#include "platform/display_text_table.inc"
};

Action action_for(std::uint32_t c) {
  for (const Range& r : kTable) {
    if (c < r.first) break;
    if (c <= r.last) return r.action;
  }
  return Action::kKeep;
}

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
    } else {
      switch (action_for(c)) {
        case Action::kRemove:
          break;
        case Action::kBlank:
          out += ' ';
          break;
        case Action::kKeep:
          out.append(sequence);
          break;
      }
    }
  }
  return out;
}

}  // namespace vm
