// The read and write helpers of the data folder's files against what another
// process could put under a file's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/files.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Each case plants something under the one name and reads it with a limit of 8 bytes: 8 bytes
// pass, 9 give nothing at all rather than the first 8.
TEST(Files, SmallReadsTakeOnlyBoundedRegularFiles) {
  testing::TempDir dir;
  const fs::path at = dir / "record";
  testing::write_text(dir / "target", "elsewhere");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<std::string> read;  // with a limit of 8 bytes
  } cases[] = {
      {"regular", [&] { testing::write_text(at, "12345678"); }, "12345678"},
      {"empty", [&] { testing::write_text(at, ""); }, ""},
      {"one byte past the limit", [&] { testing::write_text(at, "123456789"); }, std::nullopt},
      {"200 MB", [&] { testing::make_huge_file(at, 200u << 20); }, std::nullopt},
      {"missing", [] {}, std::nullopt},
      {"link to a regular file", [&] { fs::create_symlink(dir / "target", at); }, std::nullopt},
      {"FIFO", [&] { testing::make_fifo(at); }, std::nullopt},
      {"device", [&] { fs::create_symlink("/dev/zero", at); }, std::nullopt},
      {"folder", [&] { fs::create_directories(at); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case planted; the target of a link stays.
    fs::remove_all(at);
    c.plant();
    EXPECT_EQ(testing::without_blocking(at, [&] { return read_small_file(at, 8); }), c.read);
  }
  EXPECT_EQ(read_small_file("/dev/zero", 8), std::nullopt);  // a device itself, not a link to one
  // Two bytes, well under the limit, so only the byte 0xff, which UTF-8 never contains, can cause
  // the refusal.
  testing::write_text(at, "a\xff");
  EXPECT_EQ(read_utf8_file(at, 8), std::nullopt);
}

// The read starts at `from`, or later when more than `limit` bytes would follow. With 10 bytes,
// from 0 and limit 3 start at 7 and give "789"; from 8 stays at 8 and gives "89"; from 10 is the
// end and gives empty text, not a refusal.
TEST(Files, TailReadsTakeTheEndOfARegularFileOnly) {
  testing::TempDir dir;
  const fs::path at = dir / "log";
  testing::write_text(dir / "target", "elsewhere");
  testing::write_text(at, "0123456789");
  struct Case {
    std::uint64_t from;
    std::size_t limit;
    std::string read;
  } cases[] = {
      {0, 100, "0123456789"}, {4, 100, "456789"}, {10, 100, ""},
      {0, 3, "789"},          {8, 3, "89"},       {50, 4, "6789"},  // shorter than `from`: replaced, so its end
  };
  for (const auto& c : cases) EXPECT_EQ(read_file_tail(at, c.from, c.limit), c.read) << c.from << " " << c.limit;
  EXPECT_EQ(regular_file_size(at), 10u);

  struct Refused {
    const char* name;
    std::function<void()> plant;
  } refused[] = {
      {"missing", [] {}},
      {"link to a regular file", [&] { fs::create_symlink(dir / "target", at); }},
      {"FIFO", [&] { testing::make_fifo(at); }},
      {"device", [&] { fs::create_symlink("/dev/zero", at); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The log written above still holds the name when the first case starts, so this is what makes
    // "missing" true.
    fs::remove_all(at);
    c.plant();
    EXPECT_EQ(testing::without_blocking(at, [&] { return read_file_tail(at, 0, 8); }), std::nullopt);
    EXPECT_EQ(testing::without_blocking(at, [&] { return regular_file_size(at); }), std::nullopt);
  }
}

TEST(Files, WritesGoOnlyIntoRegularFilesNeverThroughALink) {
  testing::TempDir dir;
  const fs::path at = dir / "marker";

  ASSERT_TRUE(write_file(at, "first"));
  EXPECT_EQ(fs::status(at).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Shorter than "first", so a write that did not cut the old text would leave "2irst".
  ASSERT_TRUE(write_file(at, "2"));
  EXPECT_EQ(testing::read_text(at), "2");
  {
    auto log = open_for_writing(at, OpenFor::Append);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(write_all(log->get(), "+3"));
  }
  EXPECT_EQ(testing::read_text(at), "2+3");

  // A link, to an existing file or to none: refused, its target untouched.
  fs::remove(at);
  testing::write_text(dir / "victim", "someone else's file");
  fs::create_symlink(dir / "victim", at);
  for (OpenFor how : {OpenFor::Replace, OpenFor::Append}) {
    auto refused = open_for_writing(at, how);
    ASSERT_FALSE(refused);
    // 40 is ELOOP on Linux, what open gives for a link when told not to follow it.
    EXPECT_NE(refused.error().find("(os error 40)"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(write_file(at, "x"));
  EXPECT_EQ(testing::read_text(dir / "victim"), "someone else's file");
  fs::remove(at);
  // A link to nothing is a case of its own: an open that creates files could make the target
  // through it.
  fs::create_symlink(dir / "not-yet", at);
  EXPECT_FALSE(write_file(at, "x"));
  EXPECT_FALSE(fs::exists(dir / "not-yet"));

  // A FIFO, with or without a reader, and a folder: refused at once.
  fs::remove(at);
  testing::make_fifo(at);
  // A plain open of a FIFO for writing waits until somebody reads, so the call has to refuse
  // without waiting.
  EXPECT_FALSE(testing::without_blocking(at, [&] { return write_file(at, "x"); }));
  // With O_NONBLOCK this open returns though nobody writes. Now an open for writing can succeed,
  // so the refusal has to come from the file's type, as the message shows.
  int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto with_reader = testing::without_blocking(at, [&] { return write_file(at, "x"); });
  ASSERT_FALSE(with_reader);
  EXPECT_EQ(with_reader.error(), at.string() + " is not a regular file");
  char byte;
  // 0 is end of file: no byte is waiting and no writer is left open.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written into it
  ::close(reader);
  fs::remove(at);
  fs::create_directories(at);
  EXPECT_FALSE(write_file(at, "x"));
}

}  // namespace
}  // namespace vm
