// Writing a file through a temporary file: what lands under the final name,
// what happens to a file already there, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/atomic_write.h"
#include "platform/files.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, PublishesWholeFilesAndLeavesNothingBehindOnFailure) {
  testing::TempDir dir;
  const fs::path file = dir / "record.json";
  const fs::path tmp = dir / "record.tmp";

  // Replace: a new file, then one over it; the temporary file is gone.
  for (const char* text : {"first", "second"}) {
    EXPECT_FALSE(write_file_atomically(file, text, {.temporary = tmp}));
    EXPECT_EQ(read_file(file).value(), text);
    EXPECT_FALSE(fs::exists(tmp));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "private unless asked otherwise";

  // KeepExisting: the file already there wins; a missing one is created.
  auto kept = write_file_atomically(file, "third", {.temporary = tmp, .publish = Publish::KeepExisting});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->step, AtomicStep::Publish);
  EXPECT_NE(kept->os_text.find("(os error "), std::string::npos) << kept->os_text;
  EXPECT_EQ(read_file(file).value(), "second");
  EXPECT_FALSE(fs::exists(tmp));
  const fs::path fresh = dir / "key";
  EXPECT_FALSE(write_file_atomically(
      fresh, "k", {.temporary = dir / "key.tmp", .permissions = 0640, .publish = Publish::KeepExisting}));
  EXPECT_EQ(read_file(fresh).value(), "k");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask_now));

  // The temporary file cannot be made: nothing changes.
  auto no_folder = write_file_atomically(file, "fourth", {.temporary = dir / "missing/record.tmp"});
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder->step, AtomicStep::Create);
  EXPECT_EQ(read_file(file).value(), "second");

  // The final name is a folder: the rename fails, the folder and the
  // temporary name are as before.
  fs::create_directories(dir / "taken/inside");
  auto taken = write_file_atomically(dir / "taken", "fifth", {.temporary = tmp});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->step, AtomicStep::Publish);
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));
  EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace vm
