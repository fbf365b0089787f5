#include "engine/simulation_reset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/stale_engines.h"
#include "tests/engine/fixture_engine.h"

namespace vm {
namespace {

using testing::read_text;
using testing::write_text;

using SimulationReset = testing::EngineFixture;

// A simulation engine that comes back as soon as it is killed (a second copy
// of the program, say, that restarts its bots) outlives the reset's stop and
// its searches: the reset refuses, and the account is exactly as it was.
TEST_F(SimulationReset, AnEngineThatOutlivesTheStopLeavesTheAccountUntouched) {
  write_text(file("sarnith_paper_signals.db"), "the account");
  write_text(file("sarnith_paper_signals.db-wal"), "its journal");
  std::atomic<bool> done = false;
  std::atomic<int> started = 0;
  std::thread respawner([&] {
    std::optional<Child> engine;
    while (!done) {
      if (!engine || engine->try_wait()) {
        engine = testing::start_by_hand(program, data, EngineMode::Simulation);
        ++started;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (engine && !engine->try_wait()) testing::end_engine(*engine);
  });
  ASSERT_TRUE(testing::wait_until("the first hand-started engine to be listed",
                                  [&] { return !find_engine_pids(data, EngineSearch::Simulation).empty(); }));

  auto reset = reset_local_simulation(lookup(), state(), 250, 5);
  done = true;
  respawner.join();

  EXPECT_EQ(reset.error(),
            "a simulation engine is still running and would overwrite the new account — quit and reopen the app, then "
            "try again");
  EXPECT_GE(started.load(), 2) << "the stop never ended the first engine";
  EXPECT_EQ(read_text(file("sarnith_paper_signals.db")), "the account");
  EXPECT_EQ(read_text(file("sarnith_paper_signals.db-wal")), "its journal");
  EXPECT_FALSE(std::filesystem::exists(file("paper_balance")));
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos) << entry.path();
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_FALSE(slots.has(EngineMode::Simulation));
}

}  // namespace
}  // namespace vm
