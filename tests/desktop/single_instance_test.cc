// The second-launch hand-over between two claims in private folders: the
// first holds the instance, the second hands its arguments and working folder
// over and is told so, a stale socket does not stop a new first instance, and
// a folder of someone else's mode is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/single_instance.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace desktop {
namespace {

using vm::testing::kProgram;
const std::string kId = "com.velmarin.test-" + std::to_string(::getpid());

TEST(SingleInstance, SecondClaimHandsOverToTheFirst) {
  vm::testing::TempDir dir;
  vm::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());

  auto first = claim_single_instance(kProgram, kId, {{"velmarin"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over());
  EXPECT_TRUE(std::filesystem::exists(dir / (kId + ".instance")));

  std::mutex m;
  std::condition_variable cv;
  std::vector<Handover> seen;
  first->listener->serve([&](Handover h, InstanceListener::Reply reply) {
    std::lock_guard lock(m);
    seen.push_back(std::move(h));
    cv.notify_all();
    reply();
  });

  for (int i = 0; i < 2; ++i) {
    auto second = claim_single_instance(kProgram, kId, {{"velmarin", "--flag", "ü"}, "/work/somewhere"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    EXPECT_TRUE(second->answered);
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, vm::testing::kWaitLimit, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"velmarin", "--flag", "ü"}));
  EXPECT_EQ(seen[0].cwd, "/work/somewhere");
  lock.unlock();

  // Another identifier is another instance.
  auto other = claim_single_instance(kProgram, kId + ".other", {{}, ""});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->handed_over());

  // Once the first has ended, the next start is the first again.
  first->listener.reset();
  auto next = claim_single_instance(kProgram, kId, {{}, ""});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_over());
}

TEST(SingleInstance, AFirstThatDoesNotReplyLeavesTheSecondUnanswered) {
  vm::testing::TempDir dir;
  vm::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  auto first = claim_single_instance(kProgram, kId, {{}, ""});
  ASSERT_TRUE(first) << first.error();
  // Its handler never gets to reply, as when the loop it posts to hangs.
  std::mutex m;
  std::vector<InstanceListener::Reply> held;
  first->listener->serve([&](Handover, InstanceListener::Reply reply) {
    std::lock_guard lock(m);
    held.push_back(std::move(reply));
  });
  auto second = claim_single_instance(kProgram, kId, {{"velmarin"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over());
  EXPECT_FALSE(second->answered);
}

TEST(SingleInstance, StaleSocketFileIsReplaced) {
  vm::testing::TempDir dir;
  vm::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  vm::testing::write_text(dir / (kId + ".instance"), "left over by a crash");
  auto claim = claim_single_instance(kProgram, kId, {{}, ""});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->handed_over());
}

TEST(SingleInstance, RuntimeFolderRules) {
  vm::testing::ScopedEnv env;
  for (const char* unusable : {"", "relative/dir", "/nonexistent/velmarin-runtime"}) {
    env.set("XDG_RUNTIME_DIR", unusable);
    auto dir = vm::single_instance_dir(kProgram);
    ASSERT_TRUE(dir) << unusable << ": " << dir.error();
    EXPECT_EQ(*dir, "/tmp/velmarin-" + std::to_string(::getuid())) << unusable;
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace desktop
