/*
 * Seals short tokens with a key file under the user's home and checks when they open again, and
 * what happens when that file is broken, unreadable or gone. The tests point HOME at a temporary
 * folder and unset XDG_CONFIG_HOME before the first call, because the key's place follows from the
 * environment. The first call makes the key file, so a test that damages it seals or takes a key
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Exactly 0600: a missing owner bit fails here as well as an extra group or other bit.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Tampered, foreign or plain input is refused, never misread.
  std::string tampered = *sealed;
  // One flipped bit in the last byte keeps the length, so the refusal must come from the content.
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
  // Moved aside, not deleted: one case links to it, and at the end it must still open what was
  // sealed.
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
    // remove_all takes away a link itself and not its target, so good.key outlives the link case.
    std::filesystem::remove_all(key);
    c.plant();
    // Type and size without following a link; the size is asked for only when the name holds a
    // regular file, since file_size would follow a link and fail on a FIFO.
    auto planted = [&] {
      std::error_code ec;
      auto type = std::filesystem::symlink_status(key).type();
      auto size = type == std::filesystem::file_type::regular ? std::filesystem::file_size(key, ec) : 0;
      return std::pair(type, size);
    };
    const auto before = planted();
    EXPECT_FALSE(testing::without_blocking(key, [&] { return unprotect_for_user(vm::testing::kProgram, *sealed); }));
    // Sealing must fail too and not write a fresh key in this place, because what was sealed under
    // the old key would not open with it.
    auto again = testing::without_blocking(key, [] { return protect_for_user(vm::testing::kProgram, "other-token"); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the data-protection key " + key.string() + " is not a file of 32 bytes");
    EXPECT_EQ(planted(), before) << "what holds the name is left as it was";
  }
  std::filesystem::remove_all(key);
  std::filesystem::rename(good, key);
  EXPECT_EQ(unprotect_for_user(vm::testing::kProgram, *sealed), "bot-token-123");
}

// A key of the right size that the system will not read (mode 000) is
// told with the system's reason, not taken for something that is no key.
// Root reads any mode, so as root the look runs in a child that has become
// another account, the owner of the key.
TEST(DataProtection, AKeyThatCannotBeReadSaysWhy) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");
  ASSERT_TRUE(protect_for_user(vm::testing::kProgram, "bot-token-123"));
  const auto key = home / ".config/velmarin/data-protection.key";
  ASSERT_EQ(::chmod(key.c_str(), 0), 0);
  // Gives the outcome as plain text so that a child process can send it through the pipe.
  auto seal = [] {
    auto sealed = protect_for_user(vm::testing::kProgram, "other-token");
    return sealed ? std::string("sealed") : sealed.error();
  };
  std::string seen;
  if (::geteuid() != 0) {
    seen = seal();
  } else {
    constexpr uid_t kOther = 4242;
    // The folders change owner too, so that the other account can reach the key and the refusal
    // comes from the key's mode alone.
    for (const std::filesystem::path& p : {home.path(), home / ".config", home / ".config/velmarin", key})
      ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0) << p;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The group goes first: once setuid has given up root, setgid to another group would be
      // refused.
      const std::string text = ::setgid(kOther) == 0 && ::setuid(kOther) == 0 ? seal() : "setuid failed";
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    // Reads until every write end is closed, which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(seen, "the data-protection key " + key.string() + " can't be read (Permission denied (os error 13))");
}

// A key taken before some work seals after it whatever became of the key
// file meanwhile (broken, removed), and what it sealed opens under the key
// once the file is whole again.
TEST(DataProtection, AKeyTakenFirstSealsWhateverHappensToTheFileLater) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");
  auto taken = SealingKey::for_user(vm::testing::kProgram);
  ASSERT_TRUE(taken) << taken.error();
  const auto key = home / ".config/velmarin/data-protection.key";
  const auto good = home / "good.key";
  std::filesystem::copy_file(key, good);
  const std::pair<const char*, std::function<void()>> breaks[] = {
      {"a short file", [&] { testing::write_text(key, "short"); }},
      {"no file", [&] { std::filesystem::remove(key); }},
  };
  for (const auto& [what, broken] : breaks) {
    SCOPED_TRACE(what);
    broken();
    const std::string sealed = taken->seal("bot-token-123");
    // copy_file fails if the target exists, so the short file has to go first; in the second case
    // there is nothing left to remove, which is no error.
    std::filesystem::remove(key);
    std::filesystem::copy_file(good, key);
    EXPECT_EQ(unprotect_for_user(vm::testing::kProgram, sealed), "bot-token-123");
  }
}

}  // namespace
}  // namespace vm
