// What the window may show of text from an engine, a server or a log: the
// characters that would change how the sentences around it read are gone.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vm
