/*
 * Checks the one-line text made from a process's command line and the two numbers read from its
 * stat line, with names chosen to mislead the parser.
 */
#include "platform/proc_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace vm {
namespace {

TEST(ProcText, CommandLinesStayOneLine) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, at which a plain literal would be cut.
  EXPECT_EQ(command_line_text("python3\0velmarin-engine\0--dry-run\0"s), "python3 velmarin-engine --dry-run");
  EXPECT_EQ(command_line_text(""s), "");
  EXPECT_EQ(command_line_text("a\0\0b\0\0"s), "a  b");
  // An argument with a line break cannot pose as a second process's line.
  EXPECT_EQ(command_line_text("x\n77 velmarin-engine\r\0"s), "x 77 velmarin-engine ");
}

TEST(ProcText, StatFieldsCountedAfterTheLastParenthesis) {
  std::string tail;
  // Seventeen zeros fill fields 5 to 21, so 5678 lands in field 22, the start time.
  for (int field = 5; field < 22; ++field) tail += " 0";
  // Stopping at the first ")" would read parent 99 from "x) S 99 (", not 34.
  const struct { std::string name; } names[] = {{"sh"}, {"a b"}, {"x) S 99 ("}, {")"}, {""}};
  for (const auto& n : names) {
    auto stat = parse_proc_stat("12 (" + n.name + ") S 34" + tail + " 5678 0 0\n");
    ASSERT_TRUE(stat) << n.name;
    EXPECT_EQ(stat->ppid, 34u);
    EXPECT_EQ(stat->start_time, 5678u);
  }
  for (const std::string& bad : std::vector<std::string>{"", "12 (sh", "12 (sh) S 34", "12 (sh) S x" + tail + " 5678",
                                                         "12 (sh) S 34" + tail + " -1"})
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

}  // namespace
}  // namespace vm
