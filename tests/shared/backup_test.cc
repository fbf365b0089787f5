#include <gtest/gtest.h>

#include "shared/backup.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Each backup of one second takes the next free name; none replaces an
// earlier one, and each keeps what it held.
TEST(Backup, NeverReplacesAnEarlierBackup) {
  testing::TempDir dir;
  const fs::path file = dir / "sarnith_paper_state.json";
  for (const char* want : {".bak-7", ".bak-7.1", ".bak-7.2"}) {
    testing::write_text(file, want);
    Result<fs::path> kept = move_to_backup(file, 7);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, dir / (std::string("sarnith_paper_state.json") + want));
    EXPECT_FALSE(fs::exists(file));
  }
  for (const char* name : {".bak-7", ".bak-7.1", ".bak-7.2"})
    EXPECT_EQ(testing::read_text(dir / (std::string("sarnith_paper_state.json") + name)), name);

  // A dangling link under the backup name still holds the name.
  fs::create_symlink(dir / "gone", dir / "paper_balance.bak-8");
  testing::write_text(dir / "paper_balance", "100");
  EXPECT_EQ(move_to_backup(dir / "paper_balance", 8).value(), dir / "paper_balance.bak-8.1");
  EXPECT_TRUE(fs::is_symlink(dir / "paper_balance.bak-8"));

  // A link is kept as the link it is.
  fs::create_symlink(dir / "elsewhere", dir / "sarnith_state.json");
  EXPECT_EQ(move_to_backup(dir / "sarnith_state.json", 9).value(), dir / "sarnith_state.json.bak-9");
  EXPECT_TRUE(fs::is_symlink(dir / "sarnith_state.json.bak-9"));
}

TEST(Backup, AMissingFileFailsAndNothingAppears) {
  testing::TempDir dir;
  Result<fs::path> kept = move_to_backup(dir / "sarnith_signals.db", 5);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("(os error 2)"), std::string::npos) << kept.error();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vm
