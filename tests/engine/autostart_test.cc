/*
 * Runs the engines' start-up and restart against real processes of a fixture engine and checks
 * which of them are running afterwards. At start-up, leftover engines and their runtime files go
 * first; then the simulation engine is due unless a server record or a refused server folder rules
 * it out, and the live engine only with both a legal acceptance and credentials. The tests set
 * these conditions mostly as files in the data folder. They compare the process ids the engines
 * write there with the ones held in the engine slots.
 */
#include "engine/autostart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/credentials.h"
#include "engine/stop.h"
#include "shared/legal.h"
#include "shared/server_record.h"
#include "shell/data_dir.h"
#include "shell/start_checks.h"
#include "tests/engine/fixture_engine.h"
#include "tests/support/program_name.h"

namespace vm {
namespace {

using testing::read_pid;
using testing::wait_gone;
using testing::write_text;

class Autostart : public testing::EngineFixture {
 protected:
  // Simulation first, then live. The lock ends with the call, so the tests do not hold it while
  // the code they call needs the slots.
  std::pair<bool, bool> slots() {
    EngineSlots::Lock slots(state().engine_slots);
    return {slots.has(EngineMode::Simulation), slots.has(EngineMode::Live)};
  }
  pid_t slot_pid(EngineMode mode) {
    EngineSlots::Lock slots(state().engine_slots);
    return slots.pid(mode).value_or(-1);
  }
};

TEST(Credentials, EitherMarkerFileOrFolder) {
  testing::TempDir appdata;
  testing::ScopedEnv env;
  env.set("APPDATA", appdata.path().string());
  EXPECT_FALSE(credentials_configured(resolve_app_data_dir()));
  std::filesystem::create_directories(appdata / "Velmarin/configured");
  EXPECT_TRUE(credentials_configured(resolve_app_data_dir()));
  // The folder goes first, so the file has to count by itself.
  std::filesystem::remove(appdata / "Velmarin/configured");
  write_text(appdata / "Velmarin/credentials.json", "{}");
  EXPECT_TRUE(credentials_configured(resolve_app_data_dir()));
  // Without APPDATA the markers are looked up in the XDG data folder's Velmarin.
  env.unset("APPDATA");
  env.set("XDG_DATA_HOME", appdata.path().string());
  EXPECT_TRUE(credentials_configured(resolve_app_data_dir()));
  env.unset("XDG_DATA_HOME");
  env.set("HOME", appdata.path().string());
  // False although a marker lies below HOME: with neither variable set the folder is
  // HOME/.local/share/Velmarin, and the marker is in HOME/Velmarin.
  EXPECT_FALSE(credentials_configured(resolve_app_data_dir()));
  write_text(appdata / ".local/share/Velmarin/credentials.json", "{}");
  EXPECT_TRUE(credentials_configured(resolve_app_data_dir()));
}

// Start-up with engines of both modes left by an earlier run: they go, with
// their helpers, and their runtime files; then, per the prerequisites, the
// simulation engine alone or both start.
TEST_F(Autostart, KillsLeftoversThenStartsWhatThePrerequisitesAllow) {
  struct Case {
    bool credentials, accepted;
    bool live_starts;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(file("configured"));
    std::filesystem::remove(file("legal_acceptance.json"));
    if (c.credentials) std::filesystem::create_directories(file("configured"));
    if (c.accepted) {
      ASSERT_TRUE(record_legal_acceptance(data));
    }

    // Files of the case before would otherwise be read as those of the engines started next.
    for (auto name : {"fixture-paper.pid", "fixture-live.pid", "fixture-live.helper"})
      std::filesystem::remove(file(name));
    auto sim = testing::start_by_hand(program, data, EngineMode::Simulation);
    auto live = testing::start_by_hand(program, data, EngineMode::Live);
    const pid_t helper = read_pid(file("fixture-live.helper"));
    EXPECT_EQ(read_pid(file("fixture-paper.pid")), sim.pid());
    EXPECT_EQ(read_pid(file("fixture-live.pid")), live.pid());
    // Deleted once read, so that a process id found after the start-up can only come from an
    // engine it launched.
    for (auto name : {"fixture-paper.pid", "fixture-live.pid", "runtime.json", "runtime_paper.json"})
      std::filesystem::remove(file(name));

    autostart_engines(state(), lookup(), start_checks(state()));
    // The hand-started engines are children of the test itself, so it has to collect them. The
    // wait also proves the kill: it returns only when the engine has exited.
    sim.wait();
    live.wait();
    EXPECT_TRUE(wait_gone(helper, "the hand-started live engine's helper"));
    EXPECT_EQ(slots(), std::make_pair(true, c.live_starts));
    EXPECT_EQ(read_pid(file("fixture-paper.pid")), slot_pid(EngineMode::Simulation));
    if (c.live_starts) {
      EXPECT_EQ(read_pid(file("fixture-live.pid")), slot_pid(EngineMode::Live));
    }
    EXPECT_FALSE(std::filesystem::exists(file("fixture-live.pid")) && !c.live_starts);
    // Waits for the exits, so that the next case starts with empty slots and no engine still
    // writing its files.
    stop_all_engines(state(), StopWait::UntilExited);
  }
}

// The start-up asks what a start asks, in a start's order: the live
// engine's credentials only once the acceptance passed.
TEST_F(Autostart, AsksAStartsChecksInTheirOrder) {
  std::vector<std::string> asked;
  // No server is a success with an empty optional, which lets local engines start. Credentials
  // would answer yes, so only the acceptance can hold the live engine back, and the list shows
  // that the credentials were not even asked for.
  const StartChecks checks{
      .server_host = [&]() -> Result<std::optional<std::string>> {
        asked.push_back("server");
        return std::optional<std::string>();
      },
      .legal_accepted =
          [&] {
            asked.push_back("legal");
            return false;
          },
      .credentials_configured =
          [&] {
            asked.push_back("credentials");
            return true;
          },
  };
  autostart_engines(state(), lookup(), checks);
  EXPECT_EQ(asked, (std::vector<std::string>{"server", "legal"}));
  EXPECT_EQ(slots(), std::make_pair(true, false));
  stop_all_engines(state(), StopWait::UntilExited);
}

TEST_F(Autostart, WithAServerRecordOnlyCleansUp) {
  // Everything the live engine needs is there, so the server record alone keeps both engines from
  // starting.
  ASSERT_TRUE(record_legal_acceptance(data));
  std::filesystem::create_directories(file("configured"));
  ASSERT_TRUE(save_server_info(data, vm::testing::kProgram,
                               {"root@198.51.100.4", "https://198.51.100.4", "t", "0.1.11", 1, true}));
  auto sim = testing::start_by_hand(program, data, EngineMode::Simulation);
  (void)read_pid(file("fixture-paper.pid"));
  write_text(file("runtime.json"), "{\"port\": 1}");
  write_text(file("runtime_paper.json"), "{\"port\": 2}");

  autostart_engines(state(), lookup(), start_checks(state()));
  sim.wait();
  EXPECT_EQ(slots(), std::make_pair(false, false));
  EXPECT_FALSE(std::filesystem::exists(file("runtime.json")));
  EXPECT_FALSE(std::filesystem::exists(file("runtime_paper.json")));
}

// A link at the server folder's name is refused, and a refused folder is
// no "no server": neither the start-up nor a restart launches a bot.
TEST_F(Autostart, ARefusedServerFolderLaunchesNothing) {
  ASSERT_TRUE(record_legal_acceptance(data));
  std::filesystem::create_directories(file("configured"));
  // The link leads to a real, empty folder: following it would find no record and start the
  // engines, so the link itself has to be refused.
  testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), file("server"));
  autostart_engines(state(), lookup(), start_checks(state()));
  restart_local_engines(state(), lookup(), AlsoLive::Yes, start_checks(state()));
  EXPECT_EQ(slots(), std::make_pair(false, false));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-paper.pid")));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-live.pid")));
}

TEST_F(Autostart, MissingExecutableStartsNothingAndReportsNothing) {
  // The engine's program is gone with the resources, so its launch fails; the slot has to stay
  // empty and not hold a child that never ran.
  std::filesystem::remove_all(resources);
  autostart_engines(state(), lookup(), start_checks(state()));
  EXPECT_EQ(slots(), std::make_pair(false, false));
}

TEST_F(Autostart, RestartLaunchesOnlyWhatIsMissing) {
  ASSERT_TRUE(record_legal_acceptance(data));
  std::filesystem::create_directories(file("configured"));

  restart_local_engines(state(), lookup(), AlsoLive::No, start_checks(state()));
  EXPECT_EQ(slots(), std::make_pair(true, false));
  const pid_t sim = slot_pid(EngineMode::Simulation);
  EXPECT_EQ(read_pid(file("fixture-paper.pid")), sim);

  restart_local_engines(state(), lookup(), AlsoLive::Yes, start_checks(state()));
  EXPECT_EQ(slots(), std::make_pair(true, true));
  EXPECT_EQ(slot_pid(EngineMode::Simulation), sim);
  EXPECT_FALSE(testing::process_gone(sim));
  const pid_t live = slot_pid(EngineMode::Live);
  EXPECT_EQ(read_pid(file("fixture-live.pid")), live);

  // An engine that died in its slot is replaced; without a current
  // acceptance the live engine is not started again.
  signal_process_tree(live, TreeSignal::Forced, "velmarin-engine");
  EXPECT_TRUE(wait_gone(live, "the killed live engine"));
  std::filesystem::remove(file("legal_acceptance.json"));
  signal_process_tree(sim, TreeSignal::Forced, "velmarin-engine");
  EXPECT_TRUE(wait_gone(sim, "the killed simulation engine"));
  // The simulation engine gets a new process. The live slot keeps the id of a dead one, so a
  // filled slot does not mean a running engine, and engine_running() has to tell the two apart.
  restart_local_engines(state(), lookup(), AlsoLive::Yes, start_checks(state()));
  EXPECT_NE(slot_pid(EngineMode::Simulation), sim);
  EXPECT_EQ(slot_pid(EngineMode::Live), live);  // the dead child stays until a launch replaces it
  EXPECT_FALSE(engine_running(state(), EngineMode::Live));
}

}  // namespace
}  // namespace vm
