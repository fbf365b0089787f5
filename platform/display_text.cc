#include "platform/display_text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstdint>
#include <vector>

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

enum class Action { kKeep, kRemove, kBlank, kInPlace };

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

// Where a character of the table's in-place rows belongs; the page's
// cleaning (webui/js/display_text.js) holds the same rules, and the two are
// tested on one table of cases. Each rule looks at the text as it came, so a
// character removed beside one of these does not make a place for it.
constexpr std::uint32_t kZwnj = 0x200C, kZwj = 0x200D, kBlackFlag = 0x1F3F4, kCancelTag = 0xE007F;

// The scripts whose words a joiner or non-joiner may stand inside: the
// cursive scripts of the Arabic family and the Brahmic scripts, where they
// choose a letter's joined form or a conjunct.
constexpr UScriptCode kJoiningScripts[] = {
    USCRIPT_ARABIC,  USCRIPT_SYRIAC,    USCRIPT_NKO,      USCRIPT_MONGOLIAN, USCRIPT_ADLAM, USCRIPT_DEVANAGARI,
    USCRIPT_BENGALI, USCRIPT_GURMUKHI,  USCRIPT_GUJARATI, USCRIPT_ORIYA,     USCRIPT_TAMIL, USCRIPT_TELUGU,
    USCRIPT_KANNADA, USCRIPT_MALAYALAM, USCRIPT_SINHALA,  USCRIPT_MYANMAR,   USCRIPT_KHMER,
};
// The scripts with standardized variation sequences of variation selectors
// 1 to 14, beside the ideographs and the mathematical symbols.
constexpr UScriptCode kSelectedScripts[] = {USCRIPT_MYANMAR, USCRIPT_PHAGS_PA, USCRIPT_MANICHAEAN,
                                            USCRIPT_EGYPTIAN_HIEROGLYPHS};

constexpr std::uint32_t kNone = 0xFFFFFFFF;

bool has(std::uint32_t c, UProperty property) {
  return c != kNone && u_hasBinaryProperty(static_cast<UChar32>(c), property);
}

bool in_scripts(std::uint32_t c, const UScriptCode* first, const UScriptCode* last, std::uint32_t other = kNone) {
  for (const UScriptCode* s = first; s != last; ++s) {
    if (uscript_hasScript(static_cast<UChar32>(c), *s) &&
        (other == kNone || uscript_hasScript(static_cast<UChar32>(other), *s)))
      return true;
  }
  return false;
}

bool letter_or_mark(std::uint32_t c) {
  return c != kNone && (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Both neighbours are letters or marks of one script that joins.
bool inside_word(std::uint32_t before, std::uint32_t after) {
  return letter_or_mark(before) && letter_or_mark(after) &&
         in_scripts(before, std::begin(kJoiningScripts), std::end(kJoiningScripts), after);
}

bool tag_letter(std::uint32_t c) { return c >= 0xE0061 && c <= 0xE007A; }
bool tag_letter_or_digit(std::uint32_t c) { return tag_letter(c) || (c >= 0xE0030 && c <= 0xE0039); }

// A subdivision flag: U+1F3F4, two tag letters and one to four tag letters
// or digits (the region and subdivision code), then the cancel tag.
bool in_flag(const std::vector<std::uint32_t>& cps, std::size_t i) {
  if (!tag_letter_or_digit(cps[i]) && cps[i] != kCancelTag) return false;
  std::size_t start = i;
  while (start > 0 && tag_letter_or_digit(cps[start - 1])) --start;
  if (start == 0 || cps[start - 1] != kBlackFlag) return false;
  std::size_t end = start;
  while (end < cps.size() && tag_letter_or_digit(cps[end])) {
    if (end - start < 2 && !tag_letter(cps[end])) return false;
    ++end;
  }
  const std::size_t length = end - start;
  return length >= 3 && length <= 6 && end < cps.size() && cps[end] == kCancelTag;
}

// A pictograph before position i, past its skin tone and its emoji
// presentation selector.
bool pictograph_before(const std::vector<std::uint32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && (has(cps[j - 1], UCHAR_EMOJI_MODIFIER) || cps[j - 1] == 0xFE0F)) --j;
  return j > 0 && has(cps[j - 1], UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool kept_in_place(const std::vector<std::uint32_t>& cps, std::size_t i) {
  const std::uint32_t c = cps[i];
  const std::uint32_t before = i > 0 ? cps[i - 1] : kNone;
  const std::uint32_t after = i + 1 < cps.size() ? cps[i + 1] : kNone;
  if (c == kZwj)
    return (pictograph_before(cps, i) && has(after, UCHAR_EXTENDED_PICTOGRAPHIC)) || inside_word(before, after);
  if (c == kZwnj) return inside_word(before, after);
  // A selector right after the character it selects a form of; one after
  // another selector is part of a run, which only hides text.
  if (c == 0xFE0E || c == 0xFE0F) return has(before, UCHAR_EMOJI);
  if (c >= 0xFE00 && c <= 0xFE0D)
    return before != kNone &&
           (has(before, UCHAR_IDEOGRAPHIC) || u_charType(static_cast<UChar32>(before)) == U_MATH_SYMBOL ||
            in_scripts(before, std::begin(kSelectedScripts), std::end(kSelectedScripts)));
  if (c >= 0xE0100 && c <= 0xE01EF) return has(before, UCHAR_IDEOGRAPHIC);
  return in_flag(cps, i);
}

}  // namespace

std::string display_text(std::string_view bytes, LineBreaks breaks) {
  const std::string text = to_utf8_lossy(bytes);
  const bool keep = breaks == LineBreaks::Keep;
  std::vector<std::string_view> sequences;
  std::vector<std::uint32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    sequences.push_back(std::string_view(text).substr(i, n));
    cps.push_back(code_point(sequences.back()));
    i += n;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t c = cps[i];
    if (keep && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (keep && c == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') {
      continue;
    } else {
      switch (action_for(c)) {
        case Action::kRemove:
          break;
        case Action::kBlank:
          out += ' ';
          break;
        case Action::kInPlace:
          if (kept_in_place(cps, i)) out.append(sequences[i]);
          break;
        case Action::kKeep:
          out.append(sequences[i]);
          break;
      }
    }
  }
  return out;
}

}  // namespace vm
