#include "engine/stale_engines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/fixture_engine.h"

namespace vm {
namespace {

using testing::process_gone;
using testing::read_pid;
using testing::wait_gone;

class FedList final : public ProcessList {
 public:
  explicit FedList(std::string text) : text_(std::move(text)) {}
  std::string listing() const override { return text_; }

 private:
  std::string text_;
};

TEST(StaleEngines, ListingLinesTable) {
  const std::string dir = "/home/u/AppData/Roaming/Velmarin";
  const std::string exe = "/opt/velmarin/resources/binaries/velmarin-engine";
  const std::string live = " --data-dir " + dir + " --db sarnith_signals.db --state sarnith_state.json --start-paused";
  const std::string sim = " --data-dir " + dir + " --db sarnith_paper_signals.db --state sarnith_paper_state.json";
  struct Case {
    std::string line;
    std::vector<ProcessId> sim, live, any;
  } cases[] = {
      {"100 " + exe + live, {}, {100}, {100}},
      {"101 " + exe + sim, {101}, {}, {101}},
      {"  102 " + exe + sim + "  \r", {102}, {}, {102}},
      {"+4242 " + exe + live, {}, {4242}, {4242}},
      {"103 /usr/bin/python3 sarnith.py" + live, {}, {}, {}},                                 // not the engine
      {"104 " + exe + " --data-dir /tmp/Velmarin --state sarnith_state.json", {}, {}, {}},    // another folder
      {"105 " + exe + " --data-dir " + dir + "-old --state sarnith_state.json", {}, {}, {}},  // a longer name
      {"106 " + exe + " --data-dir \"" + dir + "\" --state sarnith_state.json", {}, {106}, {106}},
      {"107 " + exe + " --data-dir " + dir, {}, {}, {107}},        // no state file: any mode only
      {"108 " + exe + " --state sarnith_state.json", {}, {}, {}},  // no data folder
      {"-4242 " + exe + live, {}, {}, {}},
      {"++4242 " + exe + live, {}, {}, {}},
      {"42a " + exe + live, {}, {}, {}},
      {"4294967296 " + exe + live, {}, {}, {}},
      {"4294967295 " + exe + live, {}, {4294967295u}, {4294967295u}},
      {exe + live, {}, {}, {}},
      {"109\t" + exe + live, {}, {109}, {109}},
      {"110 " + exe.substr(0, exe.size() - 1) + live, {}, {}, {}},  // "velmarin-engin"
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_engine_pids(c.line, dir, EngineSearch::Simulation), c.sim) << c.line;
    EXPECT_EQ(select_engine_pids(c.line, dir, EngineSearch::Live), c.live) << c.line;
    EXPECT_EQ(select_engine_pids(c.line, dir, EngineSearch::AnyMode), c.any) << c.line;
  }

  // Several lines keep the listing's order; CRLF ends and a last line
  // without a line feed count; bytes that are not UTF-8 do not stop the search.
  std::string listing = "1 init\r\n7 " + exe + sim + "\r\n3 " + exe + live + "\n\n9 \xff\xfe " + exe + sim;
  EXPECT_EQ(find_engine_pids(dir, EngineSearch::AnyMode, FedList(listing)), (std::vector<ProcessId>{7, 3, 9}));
  EXPECT_EQ(find_engine_pids(dir, EngineSearch::Simulation, FedList(listing)), (std::vector<ProcessId>{7, 9}));
  EXPECT_TRUE(find_engine_pids(dir, EngineSearch::AnyMode, FedList("")).empty());
}

// Hand-started engines: ours of each mode, one of another data folder, one
// of a folder whose name begins like ours, and one that ignores SIGTERM.
TEST(StaleEngines, FindAndKillOnlyOurFolderAndMode) {
  testing::TempDir root;
  const auto data = root / "data";
  auto polite = testing::install_fixture(root / "a", {.port_delay = -1});
  auto stubborn = testing::install_fixture(root / "b", {.port_delay = -1, .ignore_sigterm = true});

  auto sim = testing::start_by_hand(stubborn, data, EngineMode::Simulation);
  auto live = testing::start_by_hand(polite, data, EngineMode::Live);
  auto other = testing::start_by_hand(polite, root / "other", EngineMode::Simulation);
  auto longer = testing::start_by_hand(polite, root / "data-old", EngineMode::Simulation);
  const pid_t sim_helper = read_pid(data / "fixture-paper.helper");
  const pid_t live_helper = read_pid(data / "fixture-live.helper");

  // The real process list sees them by their command lines. (A fixture's
  // fork shows its parent's command line until it runs its program, so a
  // search may also list such a passing copy; never another folder's.)
  auto has = [](const std::vector<ProcessId>& pids, const Child& c) {
    return std::find(pids.begin(), pids.end(), ProcessId(c.pid())) != pids.end();
  };
  const auto sims = find_engine_pids(data, EngineSearch::Simulation);
  const auto lives = find_engine_pids(data, EngineSearch::Live);
  const auto any = find_engine_pids(data, EngineSearch::AnyMode);
  EXPECT_TRUE(has(sims, sim) && !has(sims, live));
  EXPECT_TRUE(has(lives, live) && !has(lives, sim));
  EXPECT_TRUE(has(any, sim) && has(any, live));
  for (const auto* found : {&sims, &lives, &any}) EXPECT_FALSE(has(*found, other) || has(*found, longer));
  EXPECT_TRUE(engine_alive(sim.pid()));

  // The simulation engine ignores the polite kill; it and its helper (which
  // ignores it too) end by force after the pause.
  kill_engine_pids(find_engine_pids(data, EngineSearch::Simulation));
  sim.wait();
  EXPECT_TRUE(wait_gone(sim_helper, "the stubborn simulation engine's helper"));
  EXPECT_FALSE(engine_alive(sim.pid()));
  EXPECT_FALSE(live.try_wait());
  EXPECT_FALSE(process_gone(live_helper));

  terminate_engine_tree(live.pid());
  live.wait();
  EXPECT_TRUE(wait_gone(live_helper, "the live engine's helper"));

  EXPECT_FALSE(other.try_wait());
  EXPECT_FALSE(longer.try_wait());
  testing::end_engine(other);
  testing::end_engine(longer);
}

// An id that names a program without the engine's name gets nothing, polite
// or forced.
TEST(StaleEngines, OtherProgramsUnderAListedIdAreLeftAlone) {
  auto sleeper = spawn_process({.program = "sleep", .args = {"30"}, .env_remove = {}});
  ASSERT_TRUE(sleeper);
  kill_engine_pids({ProcessId(sleeper->pid())});
  EXPECT_FALSE(sleeper->try_wait());
  EXPECT_FALSE(engine_alive(sleeper->pid()));
  sleeper->kill();
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace vm
