#include "platform/private_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Each call makes a folder of its own, for this user alone, beside what is
// already there and without touching it; a parent that isn't there is the
// system's refusal.
TEST(PrivateFolder, EachCallMakesANewFolderForThisUserAlone) {
  testing::TempDir dir;
  testing::write_text(dir / ".stage-keep", "already here");
  auto first = make_private_folder(dir.path(), ".stage-");
  auto second = make_private_folder(dir.path(), ".stage-");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const fs::path& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(made.filename().string().rfind(".stage-", 0), 0u) << made;
    EXPECT_EQ(made.filename().string().size(), std::string(".stage-").size() + 6) << made;
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    EXPECT_TRUE(fs::is_empty(made)) << made;
  }
  EXPECT_EQ(testing::read_text(dir / ".stage-keep"), "already here");

  auto refused = make_private_folder(dir / "missing", ".stage-");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(os error 2)"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace vm
