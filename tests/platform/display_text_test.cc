// What the window may show of text from an engine, a server or a log: the
// characters that would change how the sentences around it read are gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/display_text.h"

namespace vm {
namespace {

TEST(DisplayText, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string one_line;  // LineBreaks::ToSpaces
    std::string log;       // LineBreaks::Keep
  } cases[] = {
      {"plain text", "The file is a link.", "The file is a link.", "The file is a link."},
      {"right-to-left override", "token \u202Egnp.exe", "token gnp.exe", "token gnp.exe"},
      {"every bidirectional control", "a\u202Ab\u202Bc\u202Cd\u202De\u200Ef\u200Fg\u2066h\u2067i\u2068j\u2069k\u061Cl",
       "abcdefghijkl", "abcdefghijkl"},
      {"zero-width and invisible characters", "a\u200Bb\u200Cc\u200Dd\u2060e\u2063f\uFEFFg\u180Eh\uFFF9i\uFFFBj",
       "abcdefghij", "abcdefghij"},
      {"soft hyphen, grapheme joiner and the deprecated format characters",
       "pay\u00ADee a\u034Fb c\u206Ad\u206Be\u206Cf\u206Dg\u206Eh\u206Fi", "payee ab cdefghi", "payee ab cdefghi"},
      {"tag characters hide a text in plain sight", "ok\U000E0001\U000E0041\U000E0042\U000E007F done", "ok done",
       "ok done"},
      {"C1 controls: next line and control sequence introducer", "a\u0085b\u009B2Jc\u0080d\u009Fe", "a b 2Jc d e",
       "a b 2Jc d e"},
      {"line and paragraph separators", "one\u2028two\u2029three", "one two three", "one two three"},
      {"C0 controls and delete",
       std::string("a\x01"
                   "b\x1b[2Jc\x7f"
                   "d\0e",
                   12),
       "a b [2Jc d e", "a b [2Jc d e"},
      {"line feeds, tabs and carriage returns", "one\r\ntwo\tthree\rfour\n", "one  two three four ",
       "one\ntwo\tthree four\n"},
      {"bytes that are no UTF-8", "bad \xff\xc0\x80 end", "bad \uFFFD\uFFFD\uFFFD end", "bad \uFFFD\uFFFD\uFFFD end"},
      {"an encoded control is no way round", "\xc2\x85\xe2\x80\xae", " ", " "},
      {"other scripts and symbols stay", "Preis: 5 € — 東京 — עברית — 👍", "Preis: 5 € — 東京 — עברית — 👍",
       "Preis: 5 € — 東京 — עברית — 👍"},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.in), c.one_line);
    EXPECT_EQ(display_text(c.in, LineBreaks::Keep), c.log);
  }
}

// Joiners, selectors and tags where they belong and where they do not; the
// page's test reads the same cases.
TEST(DisplayText, InPlace) {
  std::ifstream file(DISPLAY_TEXT_IN_PLACE);
  ASSERT_TRUE(file) << DISPLAY_TEXT_IN_PLACE;
  const auto cases = nlohmann::json::parse(file);
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0].get<std::string>());
    const auto in = c[1].get<std::string>();
    EXPECT_EQ(display_text(in), c[2].get<std::string>());
    EXPECT_EQ(display_text(in, LineBreaks::Keep), c[2].get<std::string>());
  }
}

// The table every code point is held to, read from the file the function is
// built from; the page's test reads the same file. A character kept only in
// place has none on its own.
enum class Action { kRemove, kBlank, kInPlace };
struct Range {
  std::uint32_t first;
  std::uint32_t last;
  Action action;
};
constexpr Range kTable[] = {
#include "platform/display_text_table.inc"
};

std::string utf8(std::uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(DisplayText, EveryCodePointAsTheTableSays) {
  int wrong = 0;
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no character: UTF-8 cannot carry it
    std::string expected = utf8(c);
    for (const Range& r : kTable) {
      if (c >= r.first && c <= r.last) expected = r.action == Action::kBlank ? " " : "";
    }
    const std::string in = utf8(c);
    if (display_text(in) != expected && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << c;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vm
