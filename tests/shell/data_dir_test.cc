#include <gtest/gtest.h>

#include "platform/paths.h"
#include "shell/data_dir.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

struct FolderCase {
  const char* appdata;   // nullptr: unset
  const char* xdg_data;  // XDG_DATA_HOME; nullptr: unset
  const char* home;
  const char* userprofile;
  const char* data_dir;  // expected: the data folder, which is also the token and marker folder
};

TEST(DataDir, DataFolderAndTokenFolderAreOneFolder) {
  const FolderCase cases[] = {
      {"/a", "/x", "/h", "/p", "/a/Velmarin"},
      {nullptr, "/x", "/h", "/p", "/x/Velmarin"},
      {nullptr, nullptr, "/h", "/p", "/h/.local/share/Velmarin"},
      {"/a\xff", nullptr, "/h", nullptr, "/h/.local/share/Velmarin"},      // APPDATA not valid text
      {nullptr, "relative/x", "/h", nullptr, "/h/.local/share/Velmarin"},  // XDG_DATA_HOME must be absolute
      {nullptr, "", "/h", nullptr, "/h/.local/share/Velmarin"},
      {nullptr, "/x\xfe", "/h", nullptr, "/h/.local/share/Velmarin"},
      {nullptr, nullptr, nullptr, "/p", "/p/.local/share/Velmarin"},
      {nullptr, nullptr, "/h\xfe", "/p", "/p/.local/share/Velmarin"},
      {nullptr, nullptr, nullptr, nullptr, "./.local/share/Velmarin"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    auto put = [&](const char* name, const char* value) { value ? env.set(name, value) : env.unset(name); };
    put("APPDATA", c.appdata);
    put("XDG_DATA_HOME", c.xdg_data);
    put("HOME", c.home);
    put("USERPROFILE", c.userprofile);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path(c.data_dir)) << c.data_dir;
    EXPECT_EQ(app_data_dir("Velmarin"), std::filesystem::path(c.data_dir)) << c.data_dir;
    EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path(c.data_dir)) << c.data_dir;
  }
}

TEST(DataDir, DataFolderThatCannotBeCreatedIsIgnored) {
  testing::TempDir tmp;
  testing::write_text(tmp / "Velmarin", "a file in the way");
  testing::ScopedEnv env;
  env.set("APPDATA", tmp.path().string());
  EXPECT_EQ(prepare_data_dir(), tmp / "Velmarin");
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "Velmarin"));
}

// The data folder holds the accounts and the server key: the user's alone,
// also when an earlier version left it open to others.
TEST(DataDir, DataFolderIsTheUsersAlone) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("APPDATA", tmp.path().string());
  const auto dir = prepare_data_dir();
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  prepare_data_dir();
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace vm
