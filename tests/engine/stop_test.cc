#include "engine/stop.h"

#include <gtest/gtest.h>

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"
#include "tests/engine/fixture_engine.h"

namespace vm {
namespace {

using testing::read_pid;
using testing::wait_gone;

class Stop : public testing::EngineFixture {
 protected:
  // Launches the mode's engine into its slot and answers its and its helper's ids.
  std::pair<pid_t, pid_t> launch(EngineMode mode) {
    auto child = spawn_engine(lookup(), data, mode);
    EXPECT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    EngineSlots::Lock(state().engine_slots).store(mode, std::move(child).value(), 0);
    EXPECT_EQ(wait_engine_port(data, mode, testing::kWaitLimitSeconds.count()), 4321);
    const std::string tag = mode == EngineMode::Simulation ? "paper" : "live";
    return {pid, read_pid(file("fixture-" + tag + ".helper"))};
  }
};

TEST_F(Stop, WithAndWithoutWaitingLeaveNoProcessAndNoRuntimeFile) {
  for (StopWait wait : {StopWait::UntilExited, StopWait::NoWait}) {
    auto [pid, helper] = launch(EngineMode::Simulation);
    {
      EngineSlots::Lock slots(state().engine_slots);
      stop_local_engine(data, EngineMode::Simulation, slots, wait);
      EXPECT_FALSE(slots.has(EngineMode::Simulation));
    }
    EXPECT_FALSE(std::filesystem::exists(file("runtime_paper.json")));
    if (wait == StopWait::UntilExited) {
      EXPECT_TRUE(testing::process_gone(pid));
    }
    EXPECT_TRUE(wait_gone(pid, "the simulation engine"));
    EXPECT_TRUE(wait_gone(helper, "the simulation engine's helper"));
  }
}

// An engine that ignores the polite kill: the waiting stop ends it anyway;
// the stop without waiting only asks.
class StubbornEngine : public testing::EngineFixture {
 protected:
  StubbornEngine() : EngineFixture({.ignore_sigterm = true}) {}
};

TEST_F(StubbornEngine, WaitingStopEndsAnEngineThatIgnoresSigterm) {
  auto child = spawn_engine(lookup(), data, EngineMode::Live);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  const pid_t helper = read_pid(file("fixture-live.helper"));
  EngineSlots::Lock(state().engine_slots).store(EngineMode::Live, std::move(child).value(), 0);
  stop_all_engines(state(), StopWait::NoWait);
  EXPECT_FALSE(EngineSlots::Lock(state().engine_slots).has(EngineMode::Live));
  // Every signal of the stop without waiting was sent before it returned,
  // and each is a polite one: an engine that has noted one and is still
  // there has outlived them all.
  EXPECT_EQ(testing::wait_file(file("fixture-live.terms")).rfind("TERM\n", 0), 0u);
  EXPECT_FALSE(testing::process_gone(pid));

  // Now only the process search knows it: the waiting stop of an empty slot
  // still finds and ends it, with its helper.
  stop_all_engines(state(), StopWait::UntilExited);
  EXPECT_TRUE(wait_gone(pid, "the live engine"));
  EXPECT_TRUE(wait_gone(helper, "the live engine's helper"));
}

TEST_F(Stop, EmptySlotStillKillsListedEnginesAndDeletesRuntimeFile) {
  auto by_hand = testing::start_by_hand(program, data, EngineMode::Live);
  const pid_t helper = read_pid(file("fixture-live.helper"));
  testing::write_text(file("runtime.json"), "{\"port\": 9}");
  {
    EngineSlots::Lock slots(state().engine_slots);
    stop_local_engine(data, EngineMode::Live, slots, StopWait::UntilExited);
  }
  by_hand.wait();
  EXPECT_TRUE(wait_gone(helper, "the hand-started live engine's helper"));
  EXPECT_FALSE(std::filesystem::exists(file("runtime.json")));
}

TEST_F(Stop, EngineRunningLeavesAnExitedChildInItsSlot) {
  EXPECT_FALSE(engine_running(state(), EngineMode::Simulation));
  auto [pid, helper] = launch(EngineMode::Simulation);
  EXPECT_TRUE(engine_running(state(), EngineMode::Simulation));
  signal_process_tree(pid, TreeSignal::Forced, "velmarin-engine");
  ASSERT_TRUE(testing::wait_until("the killed engine to end",
                                  [&] { return !engine_running(state(), EngineMode::Simulation); }));
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_TRUE(slots.has(EngineMode::Simulation));
  (void)helper;
}

}  // namespace
}  // namespace vm
