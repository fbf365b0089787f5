// The engine's files: the starting amount, the runtime file, the command
// line built from the data folder, and the error line read from its log.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/launch.h"
#include "engine/runtime_file.h"
#include "engine/start_failure.h"
#include "shared/amount.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

// The last line whose level is ERROR gives the message, without time, level and [paper] tag. The
// word inside a message does not count, nor does a longer word such as ERRORS or a line with no
// message. The text is cleaned for display: a control byte 01 becomes a space, an invalid byte
// U+FFFD, U+202E is dropped and U+2028 becomes a space. 1000 characters are cut to 400 and an
// ellipsis.
TEST(EngineLog, LastErrorLineTable) {
  const std::string start = "2026-12-16 11:00:00 INFO [paper] reference engine starting\n";
  struct Case {
    std::string log;
    std::optional<std::string> message;
  } cases[] = {
      {start + "2026-12-16 11:00:00 ERROR [paper] The file x is a link; remove it.\n",
       "The file x is a link; remove it."},
      {"2026-12-16T11:00:00Z ERROR: no port\r\n", "no port"},
      {"[ERROR] first\nINFO later\n[ERROR] second\nTraceback (most recent call last):\n", "second"},
      {"ERROR\tbad\x01 bytes \xff\n", "bad  bytes \xef\xbf\xbd"},
      {start + "2026-12-16 11:00:01 INFO [paper] a market ERROR is only a word here\n", std::nullopt},
      {"2026-12-16 11:00:01 ERRORS are not a level\nERROR [paper]\n", std::nullopt},
      {"", std::nullopt},
      {"ERROR " + std::string(1000, 'x'), std::string(400, 'x') + "…"},
      // Nothing in the line can turn the window's sentence around it.
      {"ERROR The token file \u202Egol.txt\u2028is bad\u200B\u009B\n", "The token file gol.txt is bad "},
  };
  for (const auto& c : cases) EXPECT_EQ(last_error_message(c.log), c.message) << c.log.substr(0, 120);
}

// Amounts are written without an exponent and with just the digits that read back to the same
// double: 1e21 becomes a 1 and 21 zeros, and 0.1 + 0.2 needs all of 0.30000000000000004. The
// second check in the loop proves the way back.
TEST(Amount, TextTable) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {250, "250"},
      {0.5, "0.5"},
      {2.5e2, "250"},
      {1e21, "1" + std::string(21, '0')},
      {-5, "-5"},
      {0, "0"},
      {1234.5678, "1234.5678"},
      {1e-7, "0.0000001"},
      {-1.25e-10, "-0.000000000125"},
      {1.5e22, "15" + std::string(21, '0')},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amount_text(c.value), c.text) << c.value;
    EXPECT_EQ(std::stod(amount_text(c.value)), c.value) << c.text;
  }
}

// Surrounding space, a plus sign and an exponent are accepted; the amount must be finite and above
// zero. 1e400 is too large for a double and 1e-400 too small, so both are refused, as are hex and
// a decimal comma.
TEST(Amount, StartingAmountTable) {
  struct Case {
    const char* text;
    std::optional<double> amount;
  } cases[] = {
      {" 250\n", 250}, {"1e3", 1000},  {"+7.5", 7.5}, {"0.01", 0.01}, {".5", 0.5}, {"0", {}},
      {"-5", {}},      {"inf", {}},    {"NaN", {}},   {"abc", {}},    {"", {}},    {"250 dollars", {}},
      {"1e400", {}},   {"1e-400", {}}, {"+-5", {}},   {"0x10", {}},   {"2,5", {}}, {"-0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_starting_amount(c.text), c.amount) << c.text;

  testing::TempDir dir;
  EXPECT_EQ(starting_amount(dir.path()), std::nullopt);
  // A byte that is not UTF-8 spoils the whole file. The literal is in two parts because the hex
  // escape would otherwise take the digits 250 as its own.
  testing::write_text(dir / "paper_balance",
                      "\xff"
                      "250");
  EXPECT_EQ(starting_amount(dir.path()), std::nullopt);
  testing::write_text(dir / "paper_balance", "\t42\r\n");
  EXPECT_EQ(starting_amount(dir.path()), 42.0);
}

// The port has to be a whole JSON number: a string, 8788.0 or an exponent form gives none. It is
// then cut to 16 bits, so 70000 gives 70000 - 65536 = 4464. The file counts only as a whole: text
// after the object, an invalid byte in another field or a half-written file gives no port.
TEST(RuntimeFile, PortTable) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"port": 8788, "pid": 12, "token": "x"})", 8788},
      {"\n\n  {\"port\":8788}\n\n", 8788},
      {R"({"port": 70000})", 4464},
      {R"({"port": 0})", 0},
      {R"({"port": "8788"})", {}},
      {R"({"port": 8788.0})", {}},
      {R"({"port": 8.788e3})", {}},
      {R"({"port": -1})", {}},
      {R"({"port": null})", {}},
      {R"([8788])", {}},
      {R"({"port": 8788} x)", {}},
      {R"({"port": 8788}{})", {}},
      {R"({"other": 8788})", {}},
      {"{\"port\": 8788, \"name\": \"\xff\"}", {}},
      {"", {}},
      {"{\"port\": 87", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_port(c.text), c.port) << c.text;
}

TEST(RuntimeFile, WaitReadsUntilThePortAppears) {
  testing::TempDir dir;
  testing::write_text(dir / "runtime_paper.json", "{\"port\": 5000}");
  // A limit of 0 makes no attempt at all, even with the port there.
  EXPECT_EQ(wait_engine_port(dir.path(), EngineMode::Simulation, 0), std::nullopt);
  EXPECT_EQ(wait_engine_port(dir.path(), EngineMode::Simulation, 1), 5000);
  // The live engine has its own file, runtime.json, so the simulation's port is not taken for it.
  EXPECT_EQ(wait_engine_port(dir.path(), EngineMode::Live, 1), std::nullopt);

  // The file appears only once the wait has looked and found none.
  std::atomic<bool> looked = false;
  std::atomic<bool> writer_gave_up = false;
  std::thread writer([&] {
    if (testing::wait_until("the wait to look for the live runtime file", [&] { return looked.load(); })) {
      testing::write_text(dir / "runtime.json", "{\"port\": 6000}");
    } else {
      writer_gave_up = true;
    }
  });
  // The writer's own wait ends first, and then `give_up` ends this one.
  EXPECT_EQ(wait_engine_port(dir.path(), EngineMode::Live, 5 * testing::kWaitLimitSeconds.count(),
                             [&] {
                               // The callback tells the writer thread that the wait has looked,
                               // and ends the wait if the writer has given up; without the second
                               // part a failed test would run out the whole limit.
                               looked = true;
                               return writer_gave_up.load();
                             }),
            6000);
  writer.join();

  remove_runtime_file(dir.path(), EngineMode::Live);
  remove_runtime_file(dir.path(), EngineMode::Live);  // already gone: ignored
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.json"));
}

TEST(EngineArguments, FixedLineAndStartingAmount) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::vector<std::string> common = {"--platform", "kalshi", "--sports-mode", "--api-port", "0", "--data-dir", d};
  // Builds the expected line in its fixed order, as the vectors are compared whole: common part,
  // database and state files, the part with the supervisor's process id, then the mode's own tail.
  auto expect = [&](std::vector<std::string> tail_db, std::vector<std::string> rest) {
    auto v = common;
    v.insert(v.end(), tail_db.begin(), tail_db.end());
    v.insert(v.end(), {"--start-paused", "--supervisor-pid", "4242", "--disable-harvest"});
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  const std::vector<std::string> sim_db = {"--db", "sarnith_paper_signals.db", "--state", "sarnith_paper_state.json"};
  const std::vector<std::string> live_db = {"--db", "sarnith_signals.db", "--state", "sarnith_state.json"};

  // No file and an unusable amount give the same line, without --balance, and not an error. A
  // usable one is written anew, so 2.5e2 arrives as 250.
  struct Case {
    std::optional<std::string> balance_file;
    std::vector<std::string> sim_tail;
  } cases[] = {
      {std::nullopt, {"--dry-run"}},
      {" 250\n", {"--dry-run", "--balance", "250"}},
      {"2.5e2", {"--dry-run", "--balance", "250"}},
      {"1e21", {"--dry-run", "--balance", "1" + std::string(21, '0')}},
      {"0.5", {"--dry-run", "--balance", "0.5"}},
      {"0", {"--dry-run"}},
      {"-5", {"--dry-run"}},
      {"inf", {"--dry-run"}},
      {"garbage", {"--dry-run"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "paper_balance");
    if (c.balance_file) testing::write_text(dir / "paper_balance", *c.balance_file);
    EXPECT_EQ(engine_arguments(dir.path(), EngineMode::Simulation, 4242), expect(sim_db, c.sim_tail))
        << c.balance_file.value_or("(none)");
    // The live engine gets neither --dry-run nor --balance, whatever the file holds.
    EXPECT_EQ(engine_arguments(dir.path(), EngineMode::Live, 4242), expect(live_db, {}));
  }
}

}  // namespace
}  // namespace vm
