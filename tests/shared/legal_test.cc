/*
 * Checks the acceptance record legal_acceptance.json from both ends: record_legal_acceptance
 * writes it into a data folder, and legal_status and legal_accepted read it back from there. The
 * tests share no state, since each makes its own temporary folder. Statuses are compared as exact
 * JSON text, so key order, spacing and the current version "2026-09-06" are all pinned, and a new
 * version means new expected strings throughout. Where a FIFO may hold the record's name, calls
 * run inside without_blocking, so a read or write that waits on it shows up as a failure.
 */
#include <gtest/gtest.h>

#include <functional>

#include "shared/legal.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

TEST(Legal, RecordHasTheNineLineLayoutAndCounts) {
  testing::TempDir dir;
  EXPECT_EQ(legal_status(dir.path()),
            R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})");
  ASSERT_TRUE(record_legal_acceptance(dir.path()));
  const std::string text = testing::read_text(dir / "legal_acceptance.json");
  // Eight line breaks with none after the closing brace make nine lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(legal_accepted(dir.path()));
  // A fixed time of 42 makes the whole text predictable, so it can be compared byte for byte.
  EXPECT_EQ(legal_acceptance_text(42),
            "{\n"
            "  \"accepted_at\": 42,\n"
            "  \"accepted_version\": \"2026-09-06\",\n"
            "  \"documents\": [\n"
            "    \"EULA.md\",\n"
            "    \"RISK.md\"\n"
            "  ],\n"
            "  \"note\": \"Recorded by the Velmarin desktop app when the customer accepted the licence and risk "
            "disclosure before enabling live trading.\"\n"
            "}");
}

// The version alone decides acceptance, and it must match exactly: "2026-09-06 " with a trailing
// space is reported but not accepted. An unusable time (-1, 1.5 or the string "7") turns into null
// and leaves the acceptance standing, while 0 is a valid time. Text that is not one clean JSON
// object, such as an array, a leading byte order mark, trailing characters, a stray \xff byte or
// an empty file, loses both fields.
TEST(Legal, StatusOfStoredFiles) {
  struct Case {
    std::string file;
    const char* status;  // compact answer
  } cases[] = {
      {R"({"accepted_version":"2026-09-06","accepted_at":7})",
       R"({"accepted":true,"accepted_version":"2026-09-06","accepted_at":7,"current_version":"2026-09-06"})"},
      {"{\"accepted_version\":\"2026-09-06\",\"accepted_at\":0}\n",
       R"({"accepted":true,"accepted_version":"2026-09-06","accepted_at":0,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-07","accepted_at":7})",
       R"({"accepted":false,"accepted_version":"2026-09-07","accepted_at":7,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-06 "})",
       R"({"accepted":false,"accepted_version":"2026-09-06 ","accepted_at":null,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-06","accepted_at":-1})",
       R"({"accepted":true,"accepted_version":"2026-09-06","accepted_at":null,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-06","accepted_at":1.5})",
       R"({"accepted":true,"accepted_version":"2026-09-06","accepted_at":null,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-06","accepted_at":"7"})",
       R"({"accepted":true,"accepted_version":"2026-09-06","accepted_at":null,"current_version":"2026-09-06"})"},
      {R"(["2026-09-06"])",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})"},
      {"\xEF\xBB\xBF{\"accepted_version\":\"2026-09-06\"}",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})"},
      {R"({"accepted_version":"2026-09-06"} x)",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})"},
      {"{\"accepted_version\":\"2026-09-06\",\"note\":\"\xff\"}",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})"},
      {"", R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-09-06"})"},
  };
  // A fresh folder for each case keeps one stored record from answering for the next.
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_text(dir / "legal_acceptance.json", c.file);
    EXPECT_EQ(legal_status(dir.path()), c.status) << c.file;
  }
}

// A good record reached through a link, a FIFO, or a record padded past its
// bound: no acceptance, answered at once.
TEST(Legal, RecordThatIsNoPlainSmallFileCountsAsNone) {
  testing::TempDir dir;
  const auto record = dir / "legal_acceptance.json";
  std::filesystem::create_directories(dir / "elsewhere");
  // The record behind the plants is a valid one, so a refusal can only come from the kind or size
  // of the file. The padding is 70000 newlines, more than 65536 bytes, and whitespace after the
  // object is still valid JSON.
  ASSERT_TRUE(record_legal_acceptance(dir / "elsewhere"));
  const std::string good = testing::read_text(dir / "elsewhere/legal_acceptance.json");
  const std::string none =
      "{\"accepted\":false,\"accepted_version\":null,\"accepted_at\":null,\"current_version\":\"2026-09-06\"}";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(dir / "elsewhere/legal_acceptance.json", record); }},
      {"FIFO", [&] { testing::make_fifo(record); }},
      {"beyond 64 KiB", [&] { testing::write_text(record, good + std::string(70000, '\n')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the name for the next plant, as create_symlink fails on an existing one. On a link
    // this removes the link and not the good record behind it; in the first round there is nothing
    // to remove, which is no error.
    std::filesystem::remove(record);
    c.plant();
    EXPECT_EQ(testing::without_blocking(record, [&] { return legal_status(dir.path()); }), none);
    EXPECT_FALSE(testing::without_blocking(record, [&] { return legal_accepted(dir.path()); }));
  }
}

// The record is never written through a link or into a FIFO.
TEST(Legal, RecordIsNeverWrittenThroughALink) {
  // The record lands by a rename, which replaces whatever holds the name (a
  // planted link, a FIFO) without writing through it or blocking on it.
  testing::TempDir dir;
  const auto record = dir / "legal_acceptance.json";
  testing::write_text(dir / "victim", "someone else's file");
  std::filesystem::create_symlink(dir / "victim", record);
  ASSERT_TRUE(record_legal_acceptance(dir.path()));
  EXPECT_EQ(testing::read_text(dir / "victim"), "someone else's file");
  // symlink_status looks at the name itself. Following the link would find the victim, also a
  // regular file, and pass even if the link were still there.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
  EXPECT_TRUE(legal_accepted(dir.path()));

  std::filesystem::remove(record);
  testing::make_fifo(record);
  auto into_fifo = testing::without_blocking(record, [&] { return record_legal_acceptance(dir.path()); });
  EXPECT_TRUE(into_fifo);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
  EXPECT_TRUE(legal_accepted(dir.path()));

  // A link planted under the temporary name is refused, not written through.
  std::filesystem::create_symlink(dir / "victim", dir / "legal_acceptance.json.tmp");
  // The record itself is a regular file by now, so only the link under the temporary name can make
  // this call fail.
  auto through_tmp = record_legal_acceptance(dir.path());
  ASSERT_FALSE(through_tmp);
  EXPECT_NE(through_tmp.error().find(" (os error "), std::string::npos) << through_tmp.error();
  EXPECT_EQ(testing::read_text(dir / "victim"), "someone else's file");
}

// The data folder does not exist and is not created for the caller: the write fails with error 2,
// no such file or directory, and a later read counts as no acceptance.
TEST(Legal, WriteFailureCarriesTheOsText) {
  testing::TempDir dir;
  auto missing = dir / "gone";
  auto done = record_legal_acceptance(missing);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find(" (os error 2)"), std::string::npos) << done.error();
  EXPECT_FALSE(legal_accepted(missing));
}

}  // namespace
}  // namespace vm
