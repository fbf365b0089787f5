/*
 * Starts engines through spawn_engine and checks what a start leaves in the data folder, how it
 * treats links, FIFOs and missing programs, and which earlier engines it ends. The program started
 * is the fixture script, which records its arguments, environment and pid as files that the tests
 * compare with what was asked for. The script writes its arguments, then its environment, then its
 * pid, and the runtime file last, so a test that has the port or the pid can read the earlier
 * records without waiting. Engines that did start are ended with end_engine, which takes their
 * helper too.
 */
#include "engine/launch.h"

#include <gtest/gtest.h>

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"
#include "shared/amount.h"
#include "tests/engine/fixture_engine.h"
#include "tests/support/hostile_files.h"

namespace vm {
namespace {

using testing::read_pid;
using testing::read_text;
using testing::wait_file;
using testing::wait_gone;
using testing::write_text;

class Launch : public testing::EngineFixture {};

// getline drops the line feed and adds no empty entry after the last one, so "a\nb\n" gives {"a",
// "b"} and compares directly with an argument vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(Launch, CommandLineEnvironmentLogAndMarker) {
  // Set in the parent first, so that their absence from the fixture's record shows the start
  // removed them.
  for (const char* name : kEngineEnvRemoved) env.set(name, "secret");
  env.set("VELMARIN_TEST_KEPT", "kept");
  write_text(file("paper_balance"), " 250\n");
  write_text(file("runtime_paper.json"), "{\"port\": 1}");  // an earlier engine's
  write_text(file("paper-bot.log"), "earlier run\n");

  for (EngineMode mode : kEngineModes) {
    auto child = spawn_engine(lookup(), data, mode);
    ASSERT_TRUE(child) << child.error();
    const std::string tag = mode == EngineMode::Simulation ? "paper" : "live";
    // The planted file says port 1, so 4321 can only come from the engine just started.
    EXPECT_EQ(wait_engine_port(data, mode, testing::kWaitLimitSeconds.count()), 4321);
    EXPECT_EQ(read_pid(file("fixture-" + tag + ".pid")), child->pid());

    auto args = lines(read_text(file("fixture-" + tag + ".args")));
    EXPECT_EQ(args, engine_arguments(data, mode, ::getpid()));
    EXPECT_EQ(args[6], data.string());
    const bool dry = std::find(args.begin(), args.end(), "--dry-run") != args.end();
    EXPECT_EQ(dry, mode == EngineMode::Simulation);

    auto environment = read_text(file("fixture-" + tag + ".env"));
    for (const char* name : kEngineEnvRemoved)
      EXPECT_EQ(environment.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_NE(environment.find("VELMARIN_TEST_KEPT=kept\n"), std::string::npos);
    EXPECT_EQ(read_text(file(std::string(engine_files(mode).pick_strategy_marker))), "1");

    testing::end_engine(*child);
  }
  // The padded " 250\n" in paper_balance must arrive as the bare argument "250".
  const auto sim_args = lines(read_text(file("fixture-paper.args")));
  EXPECT_EQ(std::vector<std::string>(sim_args.end() - 3, sim_args.end()),
            (std::vector<std::string>{"--dry-run", "--balance", "250"}));
  // Both output streams are appended to the mode's log, never truncated.
  auto log = read_text(file("paper-bot.log"));
  // rfind with position 0 matches only at the start, so this tests that the earlier text is still
  // the log's beginning.
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(log.find("fixture out\n"), std::string::npos);
  EXPECT_NE(log.find("fixture err\n"), std::string::npos);
  EXPECT_NE(read_text(file("bot.log")).find("fixture err\n"), std::string::npos);
}

// Links planted in the data folder: the marker is not written through one,
// the starting amount and the runtime file are not read through one, and a
// FIFO in their place is not waited for.
TEST_F(Launch, NoLinkInTheDataFolderIsFollowed) {
  write_text(root / "victim", "someone else's file");
  write_text(root / "amount", "250");
  write_text(root / "runtime", "{\"port\": 4321}");
  std::filesystem::create_symlink(root / "victim", file(".sarnith_paper_pick_strategy"));
  std::filesystem::create_symlink(root / "amount", file("paper_balance"));
  auto child = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_TRUE(child) << child.error();
  (void)read_pid(file("fixture-paper.pid"));
  EXPECT_EQ(read_text(root / "victim"), "someone else's file");
  // The script writes its arguments before its pid, so this text is already complete and a missing
  // --balance is not just a late one.
  EXPECT_EQ(read_text(file("fixture-paper.args")).find("--balance"), std::string::npos);
  testing::end_engine(*child);

  std::filesystem::remove(file("runtime.json"));
  std::filesystem::create_symlink(root / "runtime", file("runtime.json"));
  // The link's target holds a valid port, so an empty answer comes from refusing the link, not
  // from bad content.
  EXPECT_EQ(read_engine_port(data, EngineMode::Live), std::nullopt);
  // remove deletes the link itself, not its target, and frees the name for the FIFO.
  std::filesystem::remove(file("runtime.json"));
  testing::make_fifo(file("runtime.json"));
  EXPECT_EQ(testing::without_blocking(file("runtime.json"), [&] { return read_engine_port(data, EngineMode::Live); }),
            std::nullopt);
  std::filesystem::remove(file("paper_balance"));
  testing::make_fifo(file("paper_balance"));
  EXPECT_EQ(testing::without_blocking(file("paper_balance"), [&] { return starting_amount(data); }), std::nullopt);
}

TEST_F(Launch, ExecutableLookupAndStartFailures) {
  // Only at the resource folder's root: used.
  std::filesystem::remove_all(resources / "binaries");
  testing::install_fixture(resources, {}, "velmarin-engine");
  auto child = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_TRUE(child) << child.error();
  testing::end_engine(*child);

  // Neither: refused before anything is touched.
  std::filesystem::remove(resources / "velmarin-engine");
  // Serves as a witness for both failures below: it survives when no program is found, and is gone
  // once a start gets as far as running one.
  write_text(file("runtime_paper.json"), "{\"port\": 1}");
  auto missing = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "engine binary 'velmarin-engine' not found among this program's resources (looked in resources/binaries/ and "
      "resources/)");
  EXPECT_TRUE(std::filesystem::exists(file("runtime_paper.json")));

  // Present but not startable: the housekeeping has happened.
  write_text(resources / "binaries/velmarin-engine", "not a program");
  ::chmod((resources / "binaries/velmarin-engine").c_str(), 0644);
  // The first start left this marker; with it removed, finding "1" later shows that the refused
  // start wrote it.
  std::filesystem::remove(file(".sarnith_paper_pick_strategy"));
  auto refused = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "couldn't start the simulation engine: Permission denied (os error 13)");
  EXPECT_FALSE(std::filesystem::exists(file("runtime_paper.json")));
  EXPECT_EQ(read_text(file(".sarnith_paper_pick_strategy")), "1");
  auto live = spawn_engine(lookup(), data, EngineMode::Live);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().rfind("couldn't start the live engine: ", 0), 0u);
}

TEST_F(Launch, UnopenableLogDiscardsOutput) {
  // A directory cannot be opened for writing, so opening the log fails while the start itself must
  // still succeed.
  std::filesystem::create_directories(file("paper-bot.log"));  // a folder in the log's place
  auto child = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_engine_port(data, EngineMode::Simulation, testing::kWaitLimitSeconds.count()), 4321);
  EXPECT_TRUE(std::filesystem::is_directory(file("paper-bot.log")));
  testing::end_engine(*child);
}

// An engine of our folder and mode left from an earlier run goes, with its
// helper process, before the new one starts; the other mode's engine and an
// engine of another data folder stay.
TEST_F(Launch, StaleEnginesOfTheModeAreKilledFirst) {
  auto stale = testing::start_by_hand(program, data, EngineMode::Simulation);
  // Read before the new start, because the new engine writes its own helper's id to the same file.
  const pid_t stale_helper = read_pid(file("fixture-paper.helper"));
  auto live = testing::start_by_hand(program, data, EngineMode::Live);
  auto foreign = testing::start_by_hand(program, root / "elsewhere", EngineMode::Simulation);
  (void)read_pid(file("fixture-live.pid"));
  ASSERT_EQ(read_pid(file("fixture-paper.pid")), stale.pid());
  // Without this, the read_pid after the start could return the stale engine's number before the
  // new engine has written its own.
  std::filesystem::remove(file("fixture-paper.pid"));

  auto child = spawn_engine(lookup(), data, EngineMode::Simulation);
  ASSERT_TRUE(child) << child.error();
  // The stale engine is this test's own child, so it has to be reaped here; its helper is not, and
  // is watched by pid instead.
  stale.wait();
  EXPECT_TRUE(wait_gone(stale_helper, "the stale simulation engine's helper"));
  EXPECT_EQ(read_pid(file("fixture-paper.pid")), child->pid());
  const auto found = find_engine_pids(data, EngineSearch::Simulation);
  // Checks membership rather than the exact list, since a fixture's fork briefly shows its
  // parent's command line and may be listed too.
  EXPECT_NE(std::find(found.begin(), found.end(), ProcessId(child->pid())), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), ProcessId(stale.pid())), found.end());
  EXPECT_FALSE(live.try_wait());
  EXPECT_FALSE(foreign.try_wait());
  for (Child* c : {&*child, &live, &foreign}) testing::end_engine(*c);
}

}  // namespace
}  // namespace vm
