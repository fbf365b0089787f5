#include <gtest/gtest.h>

#include <functional>

#include "platform/data_protection.h"
#include "tests/support/hostile_files.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

TEST(DataProtection, SealsForThisUserOnly) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");

  auto sealed = protect_for_user(vm::testing::kProgram, "bot-token-123");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("bot-token-123"), std::string::npos);
  EXPECT_EQ(unprotect_for_user(vm::testing::kProgram, *sealed), "bot-token-123");

  auto key = home / ".config/velmarin/data-protection.key";
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Tampered, foreign or plain input is refused, never misread.
  std::string tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(unprotect_for_user(vm::testing::kProgram, tampered));
  EXPECT_FALSE(unprotect_for_user(vm::testing::kProgram, "bot-token-123"));

  // Another user's key (another home) cannot open it.
  testing::TempDir other;
  env.set("HOME", other.path().string());
  EXPECT_FALSE(unprotect_for_user(vm::testing::kProgram, *sealed));
}

TEST(DataProtection, AKeyFileThatIsNoKeyReadsAsNoKeyWithoutBlocking) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");
  auto sealed = protect_for_user(vm::testing::kProgram, "bot-token-123");
  ASSERT_TRUE(sealed) << sealed.error();
  const auto key = home / ".config/velmarin/data-protection.key";
  const auto good = home / "good.key";
  std::filesystem::rename(key, good);

  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { testing::make_fifo(key); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", key); }},
      {"a link to the right key", [&] { std::filesystem::create_symlink(good, key); }},
      {"a huge file", [&] { testing::make_huge_file(key, 1ull << 33); }},
      {"a short file", [&] { testing::write_text(key, "short"); }},
      {"a folder", [&] { std::filesystem::create_directory(key); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(key);
    c.plant();
    auto planted = [&] {
      std::error_code ec;
      auto type = std::filesystem::symlink_status(key).type();
      auto size = type == std::filesystem::file_type::regular ? std::filesystem::file_size(key, ec) : 0;
      return std::pair(type, size);
    };
    const auto before = planted();
    EXPECT_FALSE(testing::without_blocking(key, [&] { return unprotect_for_user(vm::testing::kProgram, *sealed); }));
    auto again = testing::without_blocking(key, [] { return protect_for_user(vm::testing::kProgram, "other-token"); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the data-protection key " + key.string() + " is not a file of 32 bytes");
    EXPECT_EQ(planted(), before) << "what holds the name is left as it was";
  }
  std::filesystem::remove_all(key);
  std::filesystem::rename(good, key);
  EXPECT_EQ(unprotect_for_user(vm::testing::kProgram, *sealed), "bot-token-123");
}

}  // namespace
}  // namespace vm
