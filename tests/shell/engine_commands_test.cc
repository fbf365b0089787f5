/*
 * Checks starting, stopping and resetting the engines, both by direct calls and through the
 * dispatcher as the page would send them. A fixture engine takes the place of the real one and
 * leaves files with its process id and arguments, which show whether anything was launched and
 * how. The tests follow a start from its refusals through the launch to the port read from the
 * runtime file, and a reset through stop, backup, new amount and restart. Engine slots are shared
 * between these calls and sit behind a lock, so a test holds that lock only when it makes no
 * further engine call.
 */
#include "shell/engine_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "engine/stale_engines.h"
#include "server/ssh_key.h"
#include "shared/legal.h"
#include "shared/server_record.h"
#include "tests/engine/fixture_engine.h"
#include "tests/engine/start_refusals.h"
#include "tests/server/ssh_server.h"
#include "tests/support/program_name.h"
#include "tests/support/server_access.h"

namespace vm {
namespace {

using testing::read_pid;
using testing::read_text;
using testing::wait_gone;
using testing::write_text;

using testing::kAcceptanceRefusal;
using testing::kCredentialsRefusal;

class EngineCommands : public testing::EngineFixture {
 protected:
  // A saved record means that the bots run on that server, and it turns away every local start.
  void save_server() {
    ASSERT_TRUE(save_server_info(data, vm::testing::kProgram,
                                 {"root@203.0.113.9", "https://203.0.113.9", "t", "0.1.11", 1, true}));
  }
  // Meets both conditions of a live start, the recorded acceptance and the credentials check, so
  // that a test can reach what comes after them.
  void accept_and_configure() {
    ASSERT_TRUE(record_legal_acceptance(data));
    std::filesystem::create_directories(file("configured"));  // app_data_dir is the data folder here
  }
};

// A server folder the program refuses (a link) may hide a record that says
// the bots run on the server: no local bot starts, the live one least of
// all, and each refusal says why, until the folder is fixed.
TEST_F(EngineCommands, ARefusedServerFolderStartsNoLocalBotUntilItIsFixed) {
  // With acceptance and credentials in place, the refused folder is the only thing left that can
  // stop the live bot.
  accept_and_configure();
  testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), file("server"));
  const std::string refused =
      file("server").string() + " is a link; this app keeps its server files only in a real folder.";
  for (const char* word : {"sim", "live"}) EXPECT_EQ(start_engine(lookup(), state(), word).error(), refused) << word;
  // The reset has to fail with the same sentence as a start, since it would end by launching a
  // local simulation engine.
  EXPECT_EQ(reset_simulation(lookup(), state(), 250).error(), refused);
  // The fixture engine writes these files when it runs, so their absence shows that no process was
  // launched, which an error text alone would not prove.
  EXPECT_FALSE(std::filesystem::exists(file("fixture-paper.pid")));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-live.pid")));
  {
    // The inner block gives the lock back before the start below needs the slots.
    EngineSlots::Lock slots(state().engine_slots);
    EXPECT_FALSE(slots.has(EngineMode::Simulation) || slots.has(EngineMode::Live));
  }
  std::filesystem::remove(file("server"));
  // The same state object now starts an engine, so the refusal is judged anew on each call and not
  // remembered.
  EXPECT_EQ(start_engine(lookup(), state(), "sim").value(), 4321);
  EXPECT_TRUE(stop_engine(state(), "sim"));
}

TEST_F(EngineCommands, StartChecksComeInOrder) {
  const std::string server = testing::server_refusal("root@203.0.113.9");
  // Mode words are matched exactly: a capital letter, a space or an empty word is unknown to start
  // and stop alike.
  for (const char* word : {"Live", "LIVE", "", " live", "sim "}) {
    EXPECT_EQ(start_engine(lookup(), state(), word).error(), "unknown mode") << word;
    EXPECT_EQ(stop_engine(state(), word).error(), "unknown mode") << word;
  }
  // Neither acceptance nor credentials are in place yet, and acceptance is the one named. Each
  // step below clears one obstacle so that the next refusal shows.
  EXPECT_EQ(start_engine(lookup(), state(), "live").error(), kAcceptanceRefusal);
  ASSERT_TRUE(record_legal_acceptance(data));
  EXPECT_EQ(start_engine(lookup(), state(), "live").error(), kCredentialsRefusal);
  std::filesystem::create_directories(file("configured"));
  save_server();
  // All four accepted words are tried; "sim", "paper" and "simulation" mean the same slot.
  for (const char* word : {"sim", "paper", "simulation", "live"})
    EXPECT_EQ(start_engine(lookup(), state(), word).error(), server) << word;
  // Stopping a mode whose slot is empty is a success, even while a server record blocks every
  // start.
  EXPECT_TRUE(stop_engine(state(), "live"));
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_FALSE(slots.has(EngineMode::Simulation) || slots.has(EngineMode::Live));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-paper.pid")));
}

TEST_F(EngineCommands, StartAndStopThroughTheDispatcher) {
  accept_and_configure();
  auto started = call("start_engine", {{"mode", "paper"}});
  ASSERT_TRUE(started.ok) << started.payload;
  EXPECT_EQ(started.payload, "4321");
  // The ids are kept so that later checks can tell this very process from a newly launched one.
  const pid_t pid = read_pid(file("fixture-paper.pid"));
  // The helper is a second process belonging to the engine. It is followed separately, because
  // ending only the engine would leave it running.
  const pid_t helper = read_pid(file("fixture-paper.helper"));
  EXPECT_NE(call("get_endpoints")
                .payload.find("\"sim\":{\"running\":true,\"port\":4321,\"url\":\"http://127.0.0.1:4321\"},"
                              "\"live\":{\"running\":false,\"port\":null,\"url\":null}"),
            std::string::npos);

  // A second start answers the running engine's port and launches nothing.
  EXPECT_EQ(call("start_engine", {{"mode", "sim"}}).payload, "4321");
  // An unchanged id proves that no second engine came up and overwrote the file.
  EXPECT_EQ(read_pid(file("fixture-paper.pid")), pid);

  // The two modes have separate slots, so the live engine starts while the simulation runs, and it
  // must outlast the stop of the other.
  auto live = call("start_engine", {{"mode", "live"}});
  ASSERT_TRUE(live.ok) << live.payload;
  const pid_t live_pid = read_pid(file("fixture-live.pid"));

  auto stopped = call("stop_engine", {{"mode", "simulation"}});
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.payload, "null");
  // The engine has to be gone by the time the stop answers, so this looks once, while its helper
  // is given time to disappear.
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(wait_gone(helper, "the stopped simulation engine's helper"));
  // A runtime file left behind would still name the port of an engine that no longer exists.
  EXPECT_FALSE(std::filesystem::exists(file("runtime_paper.json")));
  EXPECT_NE(call("get_endpoints").payload.find("\"sim\":{\"running\":false,\"port\":null,\"url\":null}"),
            std::string::npos);
  EXPECT_TRUE(call("stop_engine", {{"mode", "live"}}).ok);
  EXPECT_TRUE(testing::process_gone(live_pid));
}

TEST_F(EngineCommands, MissingOrMistypedArgumentsRunNothing) {
  // Covers a missing key, a wrong type, a key in the wrong case, a number given as text and an
  // explicit null. The error must name both the command and the key.
  struct Case {
    const char* command;
    desktop::Json args;
    const char* key;
  } cases[] = {
      {"start_engine", desktop::Json::object(), "mode"},
      {"start_engine", {{"mode", 0}}, "mode"},
      {"stop_engine", {{"Mode", "sim"}}, "mode"},
      {"reset_simulation", {{"balance", "250"}}, "balance"},
      {"reset_simulation", {{"balance", nullptr}}, "balance"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_NE(a.payload.find(c.command), std::string::npos) << a.payload;
    EXPECT_NE(a.payload.find(c.key), std::string::npos) << a.payload;
  }
  // These files would betray a command that began its work before checking its arguments.
  EXPECT_FALSE(std::filesystem::exists(file("paper_balance")));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-paper.pid")));
  EXPECT_FALSE(std::filesystem::exists(file(".sarnith_paper_pick_strategy")));
}

TEST_F(EngineCommands, AnEngineThatDiedInItsSlotIsReaped) {
  ASSERT_EQ(start_engine(lookup(), state(), "sim").value(), 4321);
  const pid_t first = read_pid(file("fixture-paper.pid"));
  // The process is killed behind the program's back, not through stop_engine, so the slot still
  // holds an engine that has ended.
  signal_process_tree(first, TreeSignal::Forced, "velmarin-engine");
  EXPECT_TRUE(wait_gone(first, "the killed simulation engine"));
  // Its runtime file is still there; the new engine's port is read anew.
  std::filesystem::remove(file("fixture-paper.pid"));
  // A start normally answers the port of the engine in the slot. Here it has to notice that the
  // engine is dead and launch another.
  auto again = start_engine(lookup(), state(), "sim");
  ASSERT_TRUE(again) << again.error();
  // The old id file was removed before the start, so the number read here can come only from the
  // new engine.
  const pid_t second = read_pid(file("fixture-paper.pid"));
  EXPECT_NE(second, first);
  EngineSlots::Lock slots(state().engine_slots);
  // The slot must follow the new process, or a later stop would aim at an id that is no longer in
  // use.
  EXPECT_EQ(slots.pid(EngineMode::Simulation), second);
}

class SilentEngine : public testing::EngineFixture {
 protected:
  // The negative delay means that the engine never writes its port, which leaves the test to write
  // the runtime file at the moment it chooses.
  SilentEngine() : EngineFixture({.port_delay = -1}) {}
};

// The start waits without the lock: the endpoints report answers meanwhile
// and show the engine as running, a second start says it is starting, and
// the port that comes is the waiting start's answer. The engine never gives
// one by itself, so a start that is given a second ends with its own text
// however busy the machine is.
TEST_F(SilentEngine, EndpointsAnswerWhileAStartWaitsForItsPort) {
  // start_engine takes its wait as a count of whole seconds, so the test limit is converted.
  const auto whole_wait =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(testing::kWaitLimit).count());
  // The launch::async policy gives the start a thread of its own. A deferred call would run only
  // at start.get() and nothing would overlap.
  auto start = std::async(std::launch::async, [&] { return start_engine(lookup(), state(), "sim", whole_wait); });
  (void)read_pid(file("fixture-paper.pid"));
  auto report = call("get_endpoints");
  // A wait of zero seconds only polls: timeout means that the start is still waiting, so the
  // report above was made during it.
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the start ended too early";
  EXPECT_NE(report.payload.find("\"sim\":{\"running\":true,\"port\":null,\"url\":null}"), std::string::npos);
  // The second start comes back at once with this text instead of queueing behind the first or
  // launching another engine.
  EXPECT_EQ(start_engine(lookup(), state(), "sim").error(), "engine is starting…");
  // This file is the only thing the first start is waiting for; it must then answer 777.
  write_text(file("runtime_paper.json"), "{\"port\": 777}");
  auto started = start.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 777);

  EXPECT_TRUE(stop_engine(state(), "sim"));
  // One second passes without a port. The engine stays in its slot after the timeout, which is why
  // the next start reports it as starting and, once 778 is written, takes over that port.
  EXPECT_EQ(start_engine(lookup(), state(), "sim", 1).error(), "the simulation engine didn't start in time");
  EXPECT_EQ(start_engine(lookup(), state(), "sim").error(), "engine is starting…");
  write_text(file("runtime_paper.json"), "{\"port\": 778}");
  EXPECT_EQ(start_engine(lookup(), state(), "sim").value(), 778);
  // Reset's own timeout text.
  EXPECT_EQ(reset_simulation(lookup(), state(), 250, 1).error(), "the simulation engine didn't restart in time");
  // The reset above timed out although the file named port 778, so it did not accept the port of
  // the engine it replaced. Its own new engine stays in the slot, just as after a start that timed
  // out.
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_TRUE(slots.has(EngineMode::Simulation));
}

class SlowEngine : public testing::EngineFixture {
 protected:
  // The port comes late enough for the test to look at the state while the reset is still waiting.
  SlowEngine() : EngineFixture({.port_delay = 1.5}) {}
};

// The reset waits for its engine off the window's thread, as a start does:
// the dispatch returns at once, the endpoints report answers meanwhile, and
// the port arrives as the reset's answer.
TEST_F(SlowEngine, ResetWaitsForItsEngineOffTheWindowsThread) {
  // The promise is shared with the callback because the answer may arrive on another thread after
  // a failed assertion has already ended this test.
  auto done = std::make_shared<std::promise<desktop::Answer>>();
  // Dispatches directly, because the test has to look at what happens before the answer arrives.
  handle().dispatch({"reset_simulation",
                     {{"balance", 250}},
                     desktop::Responder([done](desktop::Answer a) { done->set_value(a); }, "reset_simulation")});
  auto answer = done->get_future();
  // A reset that did its waiting inside dispatch would have its answer ready here.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the reset answered inline";
  (void)read_pid(file("fixture-paper.pid"));
  auto report = call("get_endpoints");
  EXPECT_NE(report.payload.find("\"sim\":{\"running\":true,\"port\":null,\"url\":null}"), std::string::npos)
      << report.payload;
  // The wait has a limit, so a reset that never answers fails the test and does not hang it.
  ASSERT_EQ(answer.wait_for(testing::kWaitLimit), std::future_status::ready);
  auto reset = answer.get();
  EXPECT_TRUE(reset.ok) << reset.payload;
  EXPECT_EQ(reset.payload, "4321");
  EXPECT_EQ(read_text(file("paper_balance")), "250");
}

TEST_F(EngineCommands, LocalResetBacksUpTheAccountAndRestarts) {
  // Each file contains its own name, so a backup can be traced to the file it was made from.
  for (const char* name : {"sarnith_paper_signals.db", "sarnith_paper_state.json"}) write_text(file(name), name);
  // SQLite keeps -wal and -shm files beside a database. Left in place, they could be taken for
  // part of the new account's database.
  for (const char* name : {"sarnith_paper_signals.db-wal", "sarnith_paper_signals.db-shm",
                           "sarnith_paper_state.json-wal", "sarnith_paper_state.json-shm"})
    write_text(file(name), "x");
  // The live account lies in the same folder and must come through a simulation reset untouched.
  write_text(file("sarnith_signals.db"), "live account");
  ASSERT_EQ(start_engine(lookup(), state(), "sim").value(), 4321);
  // The id is noted and its file removed, so the id read after the reset must have been written by
  // the restarted engine.
  const pid_t old_engine = read_pid(file("fixture-paper.pid"));
  std::filesystem::remove(file("fixture-paper.pid"));

  auto port = call("reset_simulation", {{"balance", 250}});
  ASSERT_TRUE(port.ok) << port.payload;
  EXPECT_EQ(port.payload, "4321");
  EXPECT_TRUE(testing::process_gone(old_engine));
  EXPECT_NE(read_pid(file("fixture-paper.pid")), old_engine);
  EXPECT_EQ(read_text(file("paper_balance")), "250");
  // The arguments file holds one argument per line, so this finds the flag directly followed by
  // its value.
  EXPECT_NE(read_text(file("fixture-paper.args")).find("--balance\n250\n"), std::string::npos);

  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string db_backup, state_backup;
  // Looks at every name in the folder, so a side file that was moved along under a backup name is
  // caught as well.
  for (auto& n : names) {
    if (n.rfind("sarnith_paper_signals.db.bak-", 0) == 0) db_backup = n;
    if (n.rfind("sarnith_paper_state.json.bak-", 0) == 0) state_backup = n;
    EXPECT_EQ(n.find("-wal"), std::string::npos) << n;
    EXPECT_EQ(n.find("-shm"), std::string::npos) << n;
    EXPECT_NE(n, "sarnith_paper_signals.db");
    EXPECT_NE(n, "sarnith_paper_state.json");
  }
  ASSERT_FALSE(db_backup.empty());
  ASSERT_FALSE(state_backup.empty());
  // ".bak-" has five characters, so a name ending in ".bak-1700000000" gives "1700000000". Both
  // backups must carry the same stamp, which is what marks them as one account.
  const std::string stamp = db_backup.substr(db_backup.find(".bak-") + 5);
  EXPECT_EQ(state_backup, "sarnith_paper_state.json.bak-" + stamp);
  // The stamp is in seconds since the epoch and may not lie in the future.
  EXPECT_LE(std::stoull(stamp), unix_now());
  EXPECT_EQ(read_text(file(db_backup)), "sarnith_paper_signals.db");
  EXPECT_EQ(read_text(file("sarnith_signals.db")), "live account");

  // A second reset at once: the first backup is never overwritten, even
  // within the same second.
  write_text(file("sarnith_paper_signals.db"), "second account");
  // This reset may fall within the same second as the first and so want the same backup name.
  ASSERT_TRUE(reset_simulation(lookup(), state(), 100));
  // Contents are collected, not names, because the name chosen after a clash is not fixed. If one
  // backup had replaced the other, the set would have a single entry.
  std::set<std::string> contents;
  for (auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().rfind("sarnith_paper_signals.db.bak-", 0) == 0)
      contents.insert(read_text(e.path()));
  EXPECT_EQ(contents, (std::set<std::string>{"sarnith_paper_signals.db", "second account"}));
}

// The reset writes the new amount into the data folder, never through a
// link planted there.
TEST_F(EngineCommands, LocalResetWritesNoFileThroughALink) {
  write_text(root / "victim", "someone else's file");
  // Opening paper_balance for writing in the ordinary way would follow this link and empty the
  // victim file.
  std::filesystem::create_symlink(root / "victim", file("paper_balance"));
  auto port = reset_simulation(lookup(), state(), 250);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(read_text(root / "victim"), "someone else's file");
}

TEST_F(EngineCommands, LocalResetAmountTexts) {
  // An amount is written as plain digits, so 1e21 becomes a 1 with 21 zeros and no exponent. Zero
  // and negative amounts still go into the file and the reset succeeds, but the engine is started
  // without a --balance argument.
  struct Case {
    double balance;
    std::string text;
    bool passed_on;
  } cases[] = {
      {0.5, "0.5", true},
      {1e21, "1" + std::string(21, '0'), true},
      {-5, "-5", false},
      {0, "0", false},
  };
  for (const auto& c : cases) {
    // Each round also replaces the engine that the round before left running.
    auto port = reset_simulation(lookup(), state(), c.balance);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(read_text(file("paper_balance")), c.text);
    auto args = read_text(file("fixture-paper.args"));
    // The first search wants the flag with its exact value, the second the flag alone. For an
    // amount that is not passed on, both must find nothing.
    EXPECT_EQ(args.find("--balance\n" + c.text + "\n") != std::string::npos, c.passed_on) << c.text;
    EXPECT_EQ(args.find("--balance") != std::string::npos, c.passed_on) << c.text;
  }
}

// While a server record exists the reset goes to the server, here the
// loopback sshd of tests/server: a refused amount sends nothing, a good one
// reaches the server's simulation bot, and nothing changes on this computer.
TEST_F(EngineCommands, ServerResetChecksTheAmountAndTouchesNothingHere) {
  if (std::string why = testing::SshServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::SshServer server;
  ASSERT_TRUE(server.start()) << "sshd did not start:\n" << server.log();
  // The key pair belongs to the data folder's server folder. The public half is authorized on the
  // test server, so the reset can log in without a password.
  Result<std::string> key = setup_ssh_key(testing::server_folder_of(data));
  ASSERT_TRUE(key) << key.error();
  server.authorize(*key);
  ASSERT_TRUE(
      save_server_info(data, vm::testing::kProgram, {server.address(), "https://127.0.0.1", "t", "0.1.11", 1, true}));
  // The user and group are added to files under the test server's own root, not to the account
  // files of this machine.
  std::ofstream(server.root() / "passwd", std::ios::app) << "torvessan:x:64123:64123::/home/torvessan:/bin/false\n";
  std::ofstream(server.root() / "group", std::ios::app) << "torvessan:x:64123:\n";
  std::filesystem::create_directories(server.data_dir());
  // Giving files to another user needs privileges, so a run without them fails here.
  for (const auto& dir : {server.torvessan_home(), server.data_dir()})
    ASSERT_EQ(::chown(dir.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);

  // Infinity is above zero, and any comparison with NaN is false, so a plain test for "zero or
  // less" would let both through.
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(reset_simulation(lookup(), state(), bad).error(), "Pick a starting amount above zero.") << bad;
  EXPECT_EQ(call("reset_simulation", {{"balance", 0}}).payload, "Pick a starting amount above zero.");
  // Checked before the good reset, so the calls found further down can only come from that one.
  EXPECT_EQ(server.systemctl_calls(), "") << "nothing is sent for a refused amount";

  auto sent = reset_simulation(lookup(), state(), 250);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 0) << "there is no local port to adopt";
  // The amount lands in the server's data folder, and the checks at the end confirm that no such
  // file, engine or slot entry appeared here.
  EXPECT_EQ(read_text(server.data_dir() / "paper_balance"), "250");
  EXPECT_NE(server.systemctl_calls().find("torvessan-paper"), std::string::npos) << server.systemctl_calls();
  EXPECT_TRUE(server.unit_active("torvessan-paper"));
  EXPECT_FALSE(std::filesystem::exists(file("paper_balance")));
  EXPECT_FALSE(std::filesystem::exists(file("fixture-paper.pid")));
  EngineSlots::Lock slots(state().engine_slots);
  EXPECT_FALSE(slots.has(EngineMode::Simulation));
}

TEST_F(EngineCommands, ResetWithoutAnExecutableFailsWithTheLaunchError) {
  // Takes away the folder in which the engine's executable is looked up, so the launch itself is
  // what fails.
  std::filesystem::remove_all(resources);
  auto reset = reset_simulation(lookup(), state(), 250);
  EXPECT_EQ(reset.error().rfind("engine binary 'velmarin-engine' not found", 0), 0u);
  // The amount is written before the launch is tried, so it stays in place although the reset
  // failed.
  EXPECT_EQ(read_text(file("paper_balance")), "250");
  // The reset passes the launch error on unchanged, so a plain start gives the identical text.
  EXPECT_EQ(start_engine(lookup(), state(), "sim").error(), reset.error());
  EngineSlots::Lock slots(state().engine_slots);
  // A failed launch must leave the slot empty, or later starts would wait for an engine that does
  // not exist.
  EXPECT_FALSE(slots.has(EngineMode::Simulation));
}

}  // namespace
}  // namespace vm
