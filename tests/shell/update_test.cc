#include <gtest/gtest.h>

#include "shell/update_commands.h"

namespace vm {
namespace {

TEST(UpdateProgress, PercentTable) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<std::uint32_t> percent;
  } cases[] = {
      {10, std::nullopt, std::nullopt}, {10, 0, 0},     {1, 200, 1},   {1, 201, 0},
      {200, 200, 100},                  {300, 200, 150}, {0, 5, 0},     {~0ull, 1, 4294967295u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_progress_percent(c.downloaded, c.total), c.percent) << c.downloaded;
}

TEST(UpdateInfo, KeysInOrderWithNulls) {
  desktop::Release r{"0.2.0", "0.1.11", std::nullopt, std::nullopt, "https://x", "sig"};
  EXPECT_EQ(update_info_json(r), R"({"version":"0.2.0","current_version":"0.1.11","notes":null,"date":null})");
  r.notes = "n\"1";
  r.date = "2026-12-01 9:05:00.0 +00:00:00";
  EXPECT_EQ(update_info_json(r),
            R"({"version":"0.2.0","current_version":"0.1.11","notes":"n\"1","date":"2026-12-01 9:05:00.0 +00:00:00"})");
}

}  // namespace
}  // namespace vm
