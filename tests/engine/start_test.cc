#include "engine/start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/fixture_engine.h"
#include "tests/engine/start_refusals.h"

namespace vm {
namespace {

using testing::read_pid;
using testing::write_text;

using testing::kAcceptanceRefusal;
using testing::kCredentialsRefusal;

const char kHost[] = "root@203.0.113.9";
const std::string kServer = testing::server_refusal(kHost);

// What the checks answer; `server_refusal` stands for a server folder that
// can't be read, `host` for a server record.
struct Answers {
  std::optional<std::string> server_refusal = std::nullopt;
  std::optional<std::string> host = std::nullopt;
  bool legal = true;
  bool credentials = true;
};

class StartOrder : public testing::EngineFixture {
 protected:
  // Checks that answer as told and note each question as it is asked.
  StartChecks checks(const Answers& answers) {
    return {
        .server_host = [this, answers]() -> Result<std::optional<std::string>> {
          asked.push_back("server");
          if (answers.server_refusal) return fail(*answers.server_refusal);
          return answers.host;
        },
        .legal_accepted =
            [this, answers] {
              asked.push_back("legal");
              return answers.legal;
            },
        .credentials_configured =
            [this, answers] {
              asked.push_back("credentials");
              return answers.credentials;
            },
    };
  }

  bool slot_taken(EngineMode mode) {
    EngineSlots::Lock slots(state().engine_slots);
    return slots.has(mode);
  }

  std::vector<std::string> asked;
};

// Each refusal ends the start where it stands: no later question is asked,
// and nothing of a launch happens (the launch would delete the runtime file
// and write the pick-strategy marker before it starts the engine).
TEST_F(StartOrder, ARefusalStopsBeforeTheNextCheckAndBeforeAnyLaunch) {
  using Asked = std::vector<std::string>;
  struct Case {
    EngineMode mode;
    Answers answers;
    Asked asked;
    std::string refusal;
  } cases[] = {
      {EngineMode::Live,
       {.server_refusal = "the server folder is refused"},
       {"server"},
       "the server folder is refused"},
      {EngineMode::Simulation, {.server_refusal = "refused"}, {"server"}, "refused"},
      {EngineMode::Live, {.host = kHost}, {"server"}, kServer},
      {EngineMode::Simulation, {.host = kHost, .legal = false, .credentials = false}, {"server"}, kServer},
      {EngineMode::Live, {.legal = false, .credentials = false}, {"server", "legal"}, kAcceptanceRefusal},
      {EngineMode::Live, {.legal = false}, {"server", "legal"}, kAcceptanceRefusal},
      {EngineMode::Live, {.credentials = false}, {"server", "legal", "credentials"}, kCredentialsRefusal},
  };
  for (const auto& c : cases) {
    const auto& files = engine_files(c.mode);
    write_text(file(std::string(files.runtime_file)), "{\"port\": 9}");
    asked.clear();
    auto started = start_local_engine(lookup(), state(), c.mode, checks(c.answers), 5);
    ASSERT_FALSE(started) << c.refusal;
    EXPECT_EQ(started.error(), c.refusal);
    EXPECT_EQ(asked, c.asked) << c.refusal;
    EXPECT_FALSE(slot_taken(c.mode)) << c.refusal;
    EXPECT_TRUE(std::filesystem::exists(file(std::string(files.runtime_file)))) << c.refusal;
    EXPECT_FALSE(std::filesystem::exists(file(std::string(files.pick_strategy_marker)))) << c.refusal;
  }
}

// The simulation engine is never gated: with neither acceptance nor
// credentials it asks only where the bots run, and starts. The live engine
// asks all three, in order, and starts once they pass.
TEST_F(StartOrder, PassedChecksLaunchAndWaitForThePort) {
  EXPECT_EQ(
      start_local_engine(lookup(), state(), EngineMode::Simulation, checks({.legal = false, .credentials = false}))
          .value(),
      4321);
  EXPECT_EQ(asked, (std::vector<std::string>{"server"}));
  EXPECT_TRUE(slot_taken(EngineMode::Simulation));

  asked.clear();
  EXPECT_EQ(start_local_engine(lookup(), state(), EngineMode::Live, checks({})).value(), 4321);
  EXPECT_EQ(asked, (std::vector<std::string>{"server", "legal", "credentials"}));
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_EQ(slots.pid(EngineMode::Live), read_pid(file("fixture-live.pid")));
}

// The checks come before the slot: once the bots run on a server, a start
// answers the server notice even while a local engine still runs, and leaves
// that engine as it is.
TEST_F(StartOrder, TheChecksComeBeforeARunningEnginesPort) {
  ASSERT_EQ(start_local_engine(lookup(), state(), EngineMode::Simulation, checks({})).value(), 4321);
  const pid_t running = read_pid(file("fixture-paper.pid"));
  EXPECT_EQ(start_local_engine(lookup(), state(), EngineMode::Simulation, checks({.host = kHost})).error(), kServer);
  EXPECT_FALSE(testing::process_gone(running));
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_EQ(slots.pid(EngineMode::Simulation), running);
}

}  // namespace
}  // namespace vm
