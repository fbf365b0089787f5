#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

TEST(DataProtection, SealsForThisUserOnly) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");

  auto sealed = protect_for_user("bot-token-123");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("bot-token-123"), std::string::npos);
  EXPECT_EQ(unprotect_for_user(*sealed), "bot-token-123");

  auto key = home / ".config/velmarin/data-protection.key";
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Tampered, foreign or plain input is refused, never misread.
  std::string tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(unprotect_for_user(tampered));
  EXPECT_FALSE(unprotect_for_user("bot-token-123"));

  // Another user's key (another home) cannot open it.
  testing::TempDir other;
  env.set("HOME", other.path().string());
  EXPECT_FALSE(unprotect_for_user(*sealed));
}

}  // namespace
}  // namespace vm
