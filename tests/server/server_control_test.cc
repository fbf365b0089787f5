// Control of the server's bots, forgetting the server, moving the bots back
// and the simulation reset on the server, against a real sshd.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "server/server_control.h"
#include "server/server_reset.h"
#include "shared/install_note.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"
#include "tests/support/program_name.h"
#include "tests/support/server_access.h"
#include "tests/support/tar_archive.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ServerControl : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    add_service_user();
  }

  // The service user as the installer leaves it, owning its home and data folder.
  void add_service_user() {
    std::ofstream(server().root() / "passwd", std::ios::app) << "torvessan:x:64123:64123::/home/torvessan:/bin/false\n";
    std::ofstream(server().root() / "group", std::ios::app) << "torvessan:x:64123:\n";
    fs::create_directories(server().data_dir());
    for (const fs::path& dir : {server().torvessan_home(), server().data_dir()})
      ASSERT_EQ(::chown(dir.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  }

  // Replaces the server's tar with one that sends this archive instead.
  void serve_archive(const fs::path& archive) {
    fs::copy_file(archive, server().root() / "hostile.tgz", fs::copy_options::overwrite_existing);
    write_text(server().root() / "bin/tar", "#!/bin/sh\ncat /home/.fixture/hostile.tgz\n");
    fs::permissions(server().root() / "bin/tar", kRunnableByAll);
  }
  // Replaces the server's tar with a script of the test's own.
  void serve_script(const std::string& body) {
    write_text(server().root() / "bin/tar", "#!/bin/sh\n" + body + "\n");
    fs::permissions(server().root() / "bin/tar", kRunnableByAll);
  }
  // Replaces the server's `timeout`, the first program of every remote
  // command, with a script of the test's own.
  void serve_timeout(const std::string& body) {
    write_text(server().root() / "bin/timeout", "#!/bin/sh\n" + body + "\n");
    fs::permissions(server().root() / "bin/timeout", kRunnableByAll);
  }
  // The server's time limit for a whole command (the form with -k) replaced
  // by one that prints lines without end. A command that an earlier case left
  // running on the server, which the app gave up on and whose own limit has
  // not ended it yet, may still take shorter limits of its own (timeout 10
  // journalctl …): those keep the real one, so nothing it starts prints
  // without end into a pipe that nobody reads to its end.
  // The link drops at one step of a remote command: the first command whose
  // line holds `step` runs `cut` (with cut_link of kCutLink) on the server
  // before its own line, which then runs with SIGPIPE as it found it.
  void cut_link_at(const std::string& step, const std::string& cut) {
    std::error_code ec;
    fs::remove(server().root() / "cut-once", ec);
    serve_timeout("case \"$*\" in *'" + step + "'*) if mkdir /home/.fixture/cut-once 2>/dev/null; then " +
                  testing::kCutLink + cut + "\ntrap - PIPE\nfi;; esac\nexec /usr/bin/timeout \"$@\"");
  }
  void serve_endless_command_limit() { serve_timeout("[ \"$1\" = -k ] || exec /usr/bin/timeout \"$@\"\nexec yes"); }
  void TearDown() override {
    std::error_code ec;
    if (!server_) return;
    for (const char* name : {"bin/tar", "bin/timeout"}) fs::remove(server().root() / name, ec);
    server().set_systemctl_floods(testing::SshServer::Flood::None);
  }

  // A file of root's on the server that only root may read, at
  // /home/.fixture/victim/NAME there.
  fs::path root_only_file(const std::string& name, const std::string& text) {
    const fs::path file = server().root() / "victim" / name;
    write_text(file, text);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return "/home/.fixture/victim/" + name;
  }
  // A link in the data folder, made by the service user.
  void plant_link(const fs::path& target, const std::string& name) {
    fs::create_symlink(target, server().data_dir() / name);
    ASSERT_EQ(::lchown((server().data_dir() / name).c_str(), testing::SshServer::kServiceUid,
                       testing::SshServer::kServiceUid),
              0);
  }

  static constexpr fs::perms kRunnableByAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec;

  std::vector<std::string> bak_files() { return bak_files_in(data_dir); }
  std::vector<std::string> bak_files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".bak-") != std::string::npos) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Both bots running and enabled on the server, as before a move back.
  void bots_running_there() {
    for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
      server().set_unit_active(unit, true);
      write_text(server().root() / "units" / (std::string(unit) + ".enabled"), "");
    }
  }
  void expect_bots_running_there() {
    for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
      EXPECT_TRUE(server().unit_active(unit)) << unit;
      EXPECT_TRUE(server().unit_enabled(unit)) << unit;
    }
  }
};

// A bound small enough that a test's files pass it, with room to spare.
constexpr std::uint64_t kMiB = 1ull << 20;

// A gzip bomb: one member that truly holds `gib` GiB of zeros, in a few MB
// (one gzip member with the header, then one of 64 MiB of zeros over and
// over, as gzip allows members to follow each other).
fs::path gzip_bomb(const fs::path& folder, const std::string& name, std::uint64_t gib) {
  write_text(folder / "header", testing::tar_header(name, gib << 30));
  const fs::path bomb = folder / "bomb.tgz";
  const std::string f = folder.string();
  EXPECT_EQ(std::system(("gzip -c '" + f + "/header' >'" + bomb.string() + "' && head -c 64M /dev/zero | gzip -c >'" +
                         f + "/zeros.gz'")
                            .c_str()),
            0);
  std::string zeros = read_text(folder / "zeros.gz"), many;
  for (std::uint64_t i = 0; i < (gib << 4); ++i) many += zeros;
  std::ofstream(bomb, std::ios::app | std::ios::binary) << many;
  return bomb;
}

// Bytes that gzip cannot shrink.
std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

// A small file system for the rest of this test process: a tmpfs mounted
// in a mount namespace of the calling thread's own (the thread that then
// runs ssh), so nothing outside the test sees it.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    auto failed = [this](const char* step) { why_ = std::string(step) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) {
      failed("unshare");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed("making / private");
    } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
      failed("mounting a tmpfs");
    }
    mounted_ = why_.empty();
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& why_not() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(ServerControl, RefusesWithoutARecordOrWithAWrongWord) {
  for (const char* action : {"log", "stop", "bogus"})
    EXPECT_EQ(run_server_control(command_deps(), "live", action).error(), "no server is connected");
  EXPECT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).error(), "no server is connected");
  connect_record();
  EXPECT_EQ(run_server_control(command_deps(), "Live", "restart").error(), "unknown bot");
  EXPECT_EQ(run_server_control(command_deps(), "Live", "status").error(), "unknown bot");
  EXPECT_EQ(run_server_control(command_deps(), "sim", "status").error(), "unknown action");
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerControl, ActionsReachTheUnits) {
  connect_record();
  server().set_unit_active("torvessan-paper", true);

  Result<std::string> stop = run_server_control(command_deps(), "sim", "stop");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, "stopped\n");
  EXPECT_FALSE(server().unit_active("torvessan-paper"));
  EXPECT_FALSE(server().unit_enabled("torvessan-paper"));

  EXPECT_EQ(run_server_control(command_deps(), "simulation", "start").value(), "started\n");
  EXPECT_TRUE(server().unit_active("torvessan-paper"));
  EXPECT_TRUE(server().unit_enabled("torvessan-paper"));
  EXPECT_EQ(run_server_control(command_deps(), "live", "restart").value(), "restarted\n");
  EXPECT_TRUE(server().unit_active("torvessan-live"));

  // The log: up to 80 lines of the bot's file, the separator, 15 of the journal.
  std::string bot_log, journal;
  for (int i = 1; i <= 100; ++i) bot_log += "line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 20; ++i) journal += "j" + std::to_string(i) + "\n";
  write_text(server().data_dir() / "paper-bot.log", bot_log);
  server().set_journal("torvessan-paper", journal);
  Result<std::string> log = run_server_control(command_deps(), "paper", "log");
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->substr(0, 8), "line 21\n");
  EXPECT_NE(log->find("line 100\n--- service ---\nj6\n"), std::string::npos) << *log;
  EXPECT_TRUE(log->ends_with("j20\n"));
  EXPECT_EQ(run_server_control(command_deps(), "live", "log").value(), "--- service ---\n");

  // A failing systemctl says nothing there; the answer names the step and
  // the bot, with the unit's own last journal line when it has one.
  write_text(server().root() / "units/torvessan-live.fail-start", "");
  EXPECT_EQ(run_server_control(command_deps(), "live", "start").error(), "The server couldn't start the live bot.");
  server().set_journal("torvessan-live", "Started torvessan-live.\nModuleNotFoundError: No module named 'x'.\r\n");
  for (const char* action : {"start", "restart"})
    EXPECT_EQ(run_server_control(command_deps(), "live", action).error(),
              std::string("The server couldn't ") + action +
                  " the live bot; its service last said: ModuleNotFoundError: No module named 'x'.");
}

TEST_F(ServerControl, ForgetKeepsTheServerRunningAndStartsOnlyTheSimulationHere) {
  connect_record();
  server().set_unit_active("torvessan-live", true);
  engines.sim_running = engines.live_running = false;
  Result<std::string> forgot = run_server_disconnect(command_deps(), Disconnect::Forget);
  ASSERT_TRUE(forgot);
  EXPECT_EQ(*forgot, "This app has forgotten the server. Anything still running there keeps running.");
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_EQ(engines.calls, std::vector<std::string>{"restart"});
  EXPECT_FALSE(engines.live_running);
  EXPECT_TRUE(server().unit_active("torvessan-live"));
}

TEST_F(ServerControl, MoveBackBringsTheAccountsHomeAndKeepsTheOlderCopies) {
  connect_record();
  for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
    server().set_unit_active(unit, true);
    write_text(server().root() / "units" / (std::string(unit) + ".enabled"), "");
  }
  write_text(server().data_dir() / "sarnith_state.json", "server-live");
  write_text(server().data_dir() / "sarnith_signals.db", "server-live-db");
  write_text(server().data_dir() / "sarnith_paper_signals.db", "server-db");
  write_text(server().data_dir() / "paper_balance", "900");
  write_text(server().data_dir() / "credentials.json", "never comes back");
  write_text(data_dir / "sarnith_state.json", "local-live");
  write_text(data_dir / "sarnith_paper_signals.db-wal", "local-wal");
  engines.sim_running = engines.live_running = false;

  Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved,
            "The bots are stopped on the server and running on this computer again. This computer's older copies were "
            "kept as .bak files.");
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "server-live");
  EXPECT_EQ(read_text(data_dir / "sarnith_signals.db"), "server-live-db");
  EXPECT_EQ(read_text(data_dir / "sarnith_paper_signals.db"), "server-db");
  EXPECT_EQ(read_text(data_dir / "paper_balance"), "900");
  EXPECT_FALSE(fs::exists(data_dir / "credentials.json"));
  EXPECT_FALSE(fs::exists(data_dir / "sarnith_paper_signals.db-wal"));
  std::vector<std::string> baks = bak_files();
  ASSERT_EQ(baks.size(), 2u);
  std::smatch m1, m2;
  const std::regex stamp(R"(.*\.bak-(\d+))");
  ASSERT_TRUE(std::regex_match(baks[0], m1, stamp));
  ASSERT_TRUE(std::regex_match(baks[1], m2, stamp));
  EXPECT_EQ(m1[1], m2[1]) << "one time stamp for every copy";
  EXPECT_EQ(baks[0], "sarnith_paper_signals.db-wal.bak-" + m1[1].str());
  EXPECT_EQ(read_text(data_dir / baks[1]), "local-live");
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_FALSE(fs::exists(data_dir / "server/download.tgz"));
  EXPECT_EQ(engines.calls, std::vector<std::string>{"restart+live"});
  for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
    EXPECT_FALSE(server().unit_active(unit));
    EXPECT_FALSE(server().unit_enabled(unit));
  }
  // The server holds no bots of its own any more: its copies are kept there
  // under backup names with the same stamp, so a later install carries this
  // computer's accounts. Nothing else there is touched.
  const std::string s = m1[1].str();
  EXPECT_EQ(bak_files_in(server().data_dir()),
            (std::vector<std::string>{"paper_balance.bak-" + s, "sarnith_paper_signals.db.bak-" + s,
                                      "sarnith_signals.db.bak-" + s, "sarnith_state.json.bak-" + s}));
  EXPECT_EQ(read_text(server().data_dir() / ("sarnith_state.json.bak-" + s)), "server-live");
  EXPECT_EQ(read_text(server().data_dir() / ("paper_balance.bak-" + s)), "900");
  for (const char* name : {"sarnith_state.json", "sarnith_signals.db", "sarnith_paper_signals.db", "paper_balance"})
    EXPECT_FALSE(fs::exists(server().data_dir() / name)) << name;
  EXPECT_EQ(read_text(server().data_dir() / "credentials.json"), "never comes back");

  // Without local files there is nothing to keep, and no .bak sentence. The
  // server's new copy takes the first free backup name: the earlier backups
  // stay as they are.
  for (const auto& name : bak_files()) fs::remove(data_dir / name);
  for (const char* name : {"sarnith_state.json", "sarnith_signals.db", "sarnith_paper_signals.db", "paper_balance"})
    fs::remove(data_dir / name);
  write_text(server().data_dir() / "sarnith_state.json", "server-live-2");
  write_text(server().data_dir() / "sarnith_signals.db", "server-live-db-2");
  // From the second after the first move back's stamp, which that move's
  // copies hold (the second move may come within the same second).
  const std::uint64_t after_first = std::stoull(s) + 1;
  for (std::uint64_t t = after_first; t < after_first + 120; ++t)
    write_text(server().data_dir() / ("sarnith_state.json.bak-" + std::to_string(t)), "older");
  connect_record();
  ASSERT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).value(),
            "The bots are stopped on the server and running on this computer again.");
  EXPECT_TRUE(bak_files().empty());
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "server-live-2");
  EXPECT_FALSE(fs::exists(server().data_dir() / "sarnith_state.json"));
  std::vector<std::string> numbered;
  const std::string prefix = "sarnith_state.json.bak-";
  for (const std::string& name : bak_files_in(server().data_dir())) {
    if (!name.starts_with(prefix) || name == prefix + s) continue;
    if (name.find('.', prefix.size()) != std::string::npos) {
      numbered.push_back(name);
    } else {
      EXPECT_EQ(read_text(server().data_dir() / name), "older") << name;
    }
  }
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_TRUE(numbered[0].ends_with(".1")) << numbered[0];
  EXPECT_EQ(read_text(server().data_dir() / numbered[0]), "server-live-2");
  EXPECT_EQ(read_text(server().data_dir() / ("sarnith_state.json.bak-" + s)), "server-live");
}

// A server whose commands hang: the server ends each command before the
// app's limit, the answer is the sentence that names it, and nothing here
// moves.
TEST_F(ServerControl, CommandsOnAServerThatHangsAreAnsweredAtTheirLimits) {
  connect_record();
  write_text(data_dir / "sarnith_state.json", "local-live");
  server().set_unit_active("torvessan-live", true);
  server().set_systemctl_hangs(true);
  ServerCommandDeps deps = command_deps();
  // The server's own limit is the one that ends them (the limit under test,
  // so not the shared deadline); the app's, far longer, only catches one
  // that does not hold.
  const std::chrono::milliseconds far = testing::kRemoteWait;
  deps.limits = {
      .probe = far, .log = far, .control = far, .download = far, .install = far, .on_server = std::chrono::seconds(2)};
  auto late = [](const std::string& what) {
    return "The server didn't finish in time: " + what + " took longer than 2 seconds there, so the server ended it.";
  };

  EXPECT_EQ(run_server_control(deps, "live", "restart").error(), late("restarting the live bot"));
  EXPECT_EQ(run_server_disconnect(deps, Disconnect::MoveBack).error(),
            "couldn't stop the bots on the server, so nothing was moved: " + late("stopping both bots"));
  EXPECT_EQ(
      reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 250, deps.limits).error(),
      late("resetting the simulation account"));

  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live");
  EXPECT_TRUE(bak_files().empty());
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_TRUE(engines.calls.empty());
  server().set_systemctl_hangs(false);
  Result<std::string> answered = run_server_control(command_deps(), "live", "restart");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "restarted\n");
}

// A move back that stopped the server's bots and then fails starts them
// again as they were (a bot the user had stopped stays stopped), or says
// plainly that they are stopped there; this computer's files stay as they are.
TEST_F(ServerControl, MoveBackThatFailsPutsTheServersBotsBack) {
  auto running = [&](const char* unit) {
    server().set_unit_active(unit, true);
    write_text(server().root() / "units" / (std::string(unit) + ".enabled"), "");
  };
  auto expect_units = [&](bool live, bool paper) {
    EXPECT_EQ(server().unit_active("torvessan-live"), live);
    EXPECT_EQ(server().unit_enabled("torvessan-live"), live);
    EXPECT_EQ(server().unit_active("torvessan-paper"), paper);
    EXPECT_EQ(server().unit_enabled("torvessan-paper"), paper);
  };
  const std::string no_download = "the bots' accounts couldn't be downloaded from the server, so nothing was moved: ";
  connect_record();
  write_text(data_dir / "sarnith_state.json", "local");

  // None of the eleven names on the server: exit 4.
  running("torvessan-live");
  running("torvessan-paper");
  Result<std::string> nothing = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(),
            no_download + "the bots on the server are back as they were, and their accounts are still there.");
  expect_units(true, true);
  EXPECT_FALSE(fs::exists(data_dir / "server/download.tgz"));
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));

  // The live bot that the user had stopped there stays stopped.
  ASSERT_TRUE(run_server_control(command_deps(), "live", "stop"));
  ASSERT_FALSE(run_server_disconnect(command_deps(), Disconnect::MoveBack));
  expect_units(false, true);

  // Nothing ran there: nothing is started.
  ASSERT_TRUE(run_server_control(command_deps(), "paper", "stop"));
  EXPECT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).error(),
            no_download + "the bots on the server were stopped already, and their accounts are still there.");
  expect_units(false, false);

  // A bot that won't start again is said to be stopped.
  running("torvessan-paper");
  write_text(server().root() / "units/torvessan-paper.fail-start", "");
  EXPECT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).error(),
            no_download +
                "the bots are stopped on the server (starting them again failed: systemctl start torvessan-paper "
                "failed), and their accounts are still there.");
  EXPECT_FALSE(server().unit_active("torvessan-paper"));
  fs::remove(server().root() / "units/torvessan-paper.fail-start");

  // A unit that stays active: nothing is moved, and the other one runs again.
  write_text(server().data_dir() / "sarnith_state.json", "server");
  running("torvessan-live");
  running("torvessan-paper");
  server().set_unit_stuck("torvessan-live", true);
  Result<std::string> stuck = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            "couldn't stop the bots on the server, so nothing was moved: the live bot on the server would not stop, so "
            "the bots there were left as they were.");
  expect_units(true, true);
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local");
  EXPECT_TRUE(bak_files().empty());
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerControl, MoveBackUnpacksOnlyPlainAccountFiles) {
  connect_record();
  // An archive a compromised server might send.
  const fs::path build = home / "hostile";
  fs::create_directories(build);
  write_text(build / "paper_balance", "123");
  write_text(build / "x", "escaped");
  write_text(build / "other.txt", "not an account file");
  fs::create_symlink("/etc/passwd", build / "sarnith_paper_config.json");
  fs::create_directories(build / "sarnith_config.json");
  write_text(build / "sarnith_config.json/inner", "folder in disguise");
  const fs::path archive = home / "hostile.tgz";
  const std::string pack = "tar -czf '" + archive.string() + "' -C '" + build.string() +
                           "' --transform 's,^x$,../x,' paper_balance x other.txt sarnith_paper_config.json "
                           "sarnith_config.json";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  serve_archive(archive);
  write_text(server().data_dir() / "paper_balance", "1");

  Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_text(data_dir / "paper_balance"), "123");
  EXPECT_FALSE(fs::exists(data_dir.parent_path() / "x"));
  EXPECT_FALSE(fs::exists(data_dir / "server/x"));
  EXPECT_FALSE(fs::exists(data_dir / "x"));
  EXPECT_FALSE(fs::exists(data_dir / "other.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir / "sarnith_paper_config.json")));
  EXPECT_FALSE(fs::exists(data_dir / "sarnith_config.json"));
  EXPECT_FALSE(fs::exists(data_dir / "server/download"));
}

// The archive is checked whole before the local accounts are moved aside: a
// broken one, one without a single plain account file, or one whose account
// would come home without its database or with a link in its place, leaves
// this computer's accounts as they were and the server's where they are.
TEST_F(ServerControl, MoveBackChecksTheArchiveBeforeItTouchesTheLocalAccounts) {
  auto pack = [&](const std::string& name, const std::function<void(const fs::path&)>& fill) {
    const fs::path build = home / name;
    fs::create_directories(build);
    fill(build);
    const fs::path archive = home / (name + ".tgz");
    // Members named as the server's tar names them: bare file names.
    EXPECT_EQ(std::system(("cd '" + build.string() + "' && tar -czf '" + archive.string() + "' *").c_str()), 0);
    return archive;
  };
  const fs::path links_only = pack("links-only", [](const fs::path& b) {
    fs::create_symlink("/etc/passwd", b / "sarnith_state.json");
    ASSERT_EQ(::mkfifo((b / "paper_balance").c_str(), 0600), 0);
  });
  const fs::path linked_database = pack("linked-database", [](const fs::path& b) {
    write_text(b / "sarnith_paper_signals.db", "paper-db");
    write_text(b / "sarnith_paper_state.json", "paper-state");
    write_text(b / "elsewhere.db", "root's");
    fs::create_symlink("elsewhere.db", b / "sarnith_signals.db");
    write_text(b / "sarnith_state.json", "live-state");
  });
  const fs::path no_database = pack("no-database", [](const fs::path& b) {
    write_text(b / "sarnith_paper_state.json", "paper-state");
    write_text(b / "paper_balance", "1");
  });
  const fs::path linked_companion = pack("linked-companion", [](const fs::path& b) {
    write_text(b / "sarnith_paper_signals.db", "paper-db");
    fs::create_symlink("/etc/passwd", b / "sarnith_paper_signals.db-wal");
  });
  const fs::path broken = home / "broken.tgz";
  write_text(broken, "this is no gzip archive");
  const std::string still_there =
      ", so nothing was moved: the bots on the server were stopped already, and their accounts are still there.";
  struct Case {
    const char* name;
    fs::path archive;  // empty: the server's own files, as its tar packs them
    std::string cause;
  } cases[] = {
      {"broken archive", broken, "couldn't unpack the server's accounts ("},
      {"links and devices only", links_only, "the server sent no account file this app can use"},
      {"a database that is a link", linked_database,
       "the live account on the server can't come home whole: sarnith_signals.db is missing there or isn't a plain "
       "file"},
      {"a state file without its database", no_database,
       "the simulation account on the server can't come home whole: sarnith_paper_signals.db is missing there or "
       "isn't a plain file"},
      {"a companion that is a link", linked_companion,
       "the simulation account on the server can't come home whole: sarnith_paper_signals.db-wal is missing there or "
       "isn't a plain file"},
      {"the server's database is a link",
       {},
       "the live account on the server can't come home whole: sarnith_signals.db is missing there or isn't a plain "
       "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect_record();
    engines = {};
    write_text(data_dir / "sarnith_state.json", "local-live");
    write_text(data_dir / "paper_balance", "50");
    std::error_code ec;
    fs::remove(server().root() / "bin/tar", ec);
    fs::remove_all(server().data_dir(), ec);
    if (c.archive.empty()) {
      write_text(server().data_dir() / "sarnith_state.json", "live-state");
      write_text(server().root() / "elsewhere.db", "not the bot's");
      fs::create_symlink("/home/.fixture/elsewhere.db", server().data_dir() / "sarnith_signals.db");
    } else {
      serve_archive(c.archive);
      write_text(server().data_dir() / "paper_balance", "1");  // so the download runs
    }
    Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().rfind(c.cause, 0), 0u) << moved.error();
    EXPECT_TRUE(moved.error().ends_with(still_there)) << moved.error();
    EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live");
    EXPECT_EQ(read_text(data_dir / "paper_balance"), "50");
    EXPECT_FALSE(fs::exists(data_dir / "sarnith_paper_signals.db"));
    EXPECT_TRUE(bak_files().empty());
    EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
    EXPECT_TRUE(engines.calls.empty());
    EXPECT_FALSE(fs::exists(data_dir / "server/download"));
  }
}

// What a move back takes from the server is bounded: the download, any one
// file, all of them together, and a gzip bomb is refused at its header,
// before it is inflated. Each refusal names what was too large, leaves this
// computer's accounts as they were and the server's bots running again.
TEST_F(ServerControl, MoveBackRefusesWhatIsTooLarge) {
  const ArchiveBounds small{.archive_bytes = kMiB, .file_bytes = kMiB, .total_bytes = 2 * kMiB, .spare_bytes = kMiB};
  const ArchiveBounds usual{.spare_bytes = kMiB};  // the program's own, but for the room kept free
  const fs::path bombs = home / "bombs";
  fs::create_directories(bombs);
  const fs::path bomb = gzip_bomb(bombs, "sarnith_signals.db", 6);
  // A database whose sparse header says 10 bytes while its data holds 3 MiB,
  // on a disk with 2 MiB free (the test's figure): the room check passes on
  // what it declares, and what it writes is stopped at the room.
  write_text(bombs / "sparse.tar", vm::testing::lying_sparse_tar("sarnith_signals.db", 10, 3 * kMiB));
  ASSERT_EQ(
      std::system(
          ("gzip -c '" + (bombs / "sparse.tar").string() + "' >'" + (bombs / "sparse.tgz").string() + "'").c_str()),
      0);
  ArchiveBounds nearly_full{
      .archive_bytes = kMiB, .file_bytes = 64 * kMiB, .total_bytes = 64 * kMiB, .spare_bytes = kMiB};
  nearly_full.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 2 * kMiB; };
  struct Case {
    const char* name;
    std::function<void()> on_server;
    ArchiveBounds bounds;
    std::chrono::milliseconds download;
    std::string cause;
  } cases[] = {
      {"a database over the bound for one file",
       [&] { write_text(server().data_dir() / "sarnith_signals.db", std::string(3 * kMiB, 'd')); }, small,
       testing::kRemoteWait,
       "the server's sarnith_signals.db is 3 MiB, more than the 1 MiB a move back takes for one file"},
      {"accounts that together are over the bound",
       [&] {
         for (const char* name : {"sarnith_signals.db", "sarnith_paper_signals.db", "sarnith_state.json"})
           write_text(server().data_dir() / name, std::string(768 * 1024, 'a'));
       },
       small, testing::kRemoteWait, "the server's accounts come to more than 2 MiB, more than a move back takes"},
      {"a file that is no account file counts too",
       [&] {
         write_text(server().root() / "big" / "paper_balance", "1");
         write_text(server().root() / "big" / "core", std::string(3 * kMiB, 'c'));
         serve_script("cd /home/.fixture/big && exec /bin/tar -czf - paper_balance core");
       },
       small, testing::kRemoteWait, "the server's core is 3 MiB, more than the 1 MiB a move back takes for one file"},
      {"a gzip bomb of 6 GiB in a few MB", [&] { serve_archive(bomb); }, usual, testing::kRemoteWait,
       "the server's sarnith_signals.db is 6 GiB, more than the 1 GiB a move back takes for one file"},
      {"a sparse database that holds more than it declares", [&] { serve_archive(bombs / "sparse.tgz"); }, nearly_full,
       testing::kRemoteWait,
       "there isn't room for the server's accounts on this computer: they unpack to more than they declared, and "
       "unpacking them would leave less than 1 MiB free on the disk of " +
           data_dir.string()},
      {"a download without end", [&] { serve_script("exec cat /dev/zero"); }, small, testing::kRemoteWait,
       "the server sent more than 1 MiB for the bots' accounts, more than a move back takes"},
      // It writes on, so it ends once ssh is gone, or after the shared
      // deadline; the download's limit of 2 seconds is the one under test,
      // and the server's own limit, far longer here, never comes first.
      {"a download that never comes",
       [&] {
         serve_script("i=0; while [ $i -lt " + std::to_string(testing::kWaitLimitSeconds.count() * 5) +
                      " ] && printf . >&2; do /bin/sleep 0.2; i=$((i+1)); done");
       },
       small, std::chrono::seconds(2), "the bots' accounts didn't arrive from the server within 2 seconds"},
      // The server's limit ends a command shortly before the app's, so a
      // download too slow for the limit mostly ends there: its status as the
      // server's timeout leaves it, after SIGTERM and after SIGKILL.
      {"a download the server's limit ended", [&] { serve_script("exit 124"); }, small, testing::kRemoteWait,
       "the bots' accounts didn't arrive from the server within 5 minutes"},
      {"a download the server's limit killed", [&] { serve_script("kill -9 $$"); }, small, testing::kRemoteWait,
       "the bots' accounts didn't arrive from the server within 5 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(server().root() / "bin/tar", ec);
    fs::remove_all(server().data_dir(), ec);
    fs::create_directories(server().data_dir());
    write_text(server().data_dir() / "paper_balance", "1");  // so the download runs
    c.on_server();
    connect_record();
    engines = {};
    bots_running_there();
    write_text(data_dir / "sarnith_signals.db", "local-db");
    write_text(data_dir / "paper_balance", "50");
    ServerCommandDeps deps = command_deps();
    deps.move_back = c.bounds;
    deps.limits.download = c.download;
    deps.limits.on_server = testing::kRemoteWait;

    Result<std::string> moved = run_server_disconnect(deps, Disconnect::MoveBack);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.cause +
                                 ", so nothing was moved: the bots on the server are back as they were, and their "
                                 "accounts are still there.");
    expect_bots_running_there();
    EXPECT_EQ(read_text(data_dir / "sarnith_signals.db"), "local-db");
    EXPECT_EQ(read_text(data_dir / "paper_balance"), "50");
    EXPECT_FALSE(fs::exists(data_dir / "sarnith_state.json"));
    EXPECT_TRUE(bak_files().empty());
    EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
    EXPECT_TRUE(engines.calls.empty());
    EXPECT_FALSE(fs::exists(data_dir / "server/download.tgz"));
    EXPECT_FALSE(fs::exists(data_dir / "server/download"));
  }
}

// A move back first makes sure this computer's disk has room for the
// accounts with some to spare, for the download as it comes and for what it
// unpacks to, before anything local is moved; with room it goes through.
TEST_F(ServerControl, MoveBackNeedsRoomOnThisComputersDisk) {
  SmallDisk disk(home / "small", "8m");
  ASSERT_EQ(disk.why_not(), "");
  const fs::path local = home / "small" / "data";
  fs::create_directories(local);
  fs::copy(data_dir / "server", local / "server", fs::copy_options::recursive);
  data_dir = local;
  ServerCommandDeps deps = command_deps();
  deps.data_dir = local;
  deps.move_back = {.file_bytes = 64 * kMiB, .total_bytes = 64 * kMiB, .spare_bytes = kMiB};
  const std::string no_room = "there isn't room for the server's accounts on this computer: ";
  const std::string still_there =
      ", so nothing was moved: the bots on the server are back as they were, and their accounts are still there.";
  struct Case {
    const char* name;
    std::string database;
    std::string cause_start, cause_end;
  } cases[] = {
      {"accounts that unpack to more than the room", std::string(7 * kMiB, 'z'),
       no_room + "they take 7 MiB and 1 MiB should stay free, but the disk of " + local.string() + " has ", " free"},
      {"a download larger than the room", random_bytes(7 * kMiB + kMiB / 2),
       no_room + "the download would leave less than 1 MiB free on the disk of " + local.string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect_record();
    engines = {};
    bots_running_there();
    write_text(local / "sarnith_paper_signals.db", "local-db");
    write_text(server().data_dir() / "sarnith_paper_signals.db", c.database);
    Result<std::string> moved = run_server_disconnect(deps, Disconnect::MoveBack);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().rfind(c.cause_start, 0), 0u) << moved.error();
    EXPECT_TRUE(moved.error().ends_with(c.cause_end + still_there)) << moved.error();
    expect_bots_running_there();
    EXPECT_EQ(read_text(local / "sarnith_paper_signals.db"), "local-db");
    EXPECT_TRUE(bak_files().empty());
    EXPECT_TRUE(load_server_info(local, vm::testing::kProgram));
    EXPECT_TRUE(engines.calls.empty());
    EXPECT_FALSE(fs::exists(local / "server/download.tgz"));
    EXPECT_FALSE(fs::exists(local / "server/download"));
  }

  const std::string database = random_bytes(2 * kMiB);
  write_text(server().data_dir() / "sarnith_paper_signals.db", database);
  write_text(server().data_dir() / "paper_balance", "900");
  Result<std::string> moved = run_server_disconnect(deps, Disconnect::MoveBack);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved,
            "The bots are stopped on the server and running on this computer again. This computer's older copies were "
            "kept as .bak files.");
  EXPECT_TRUE(read_text(local / "sarnith_paper_signals.db") == database);
  EXPECT_EQ(read_text(local / "paper_balance"), "900");
  EXPECT_EQ(bak_files().size(), 1u);
  EXPECT_FALSE(load_server_info(local, vm::testing::kProgram));
  EXPECT_EQ(engines.calls, std::vector<std::string>{"restart+live"});
  EXPECT_FALSE(server().unit_active("torvessan-live"));
  EXPECT_FALSE(server().unit_active("torvessan-paper"));
}

TEST_F(ServerControl, SimulationResetOnTheServer) {
  connect_record();
  Result<uint16_t> zero = reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 0);
  EXPECT_EQ(zero.error(), "Pick a starting amount above zero.");
  EXPECT_EQ(reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), -1).error(),
            "Pick a starting amount above zero.");
  EXPECT_EQ(reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), std::nan("")).error(),
            "Pick a starting amount above zero.");
  EXPECT_TRUE(server().systemctl_calls().empty()) << "nothing is sent for a refused amount";

  write_text(server().data_dir() / "sarnith_paper_signals.db", "old-db");
  write_text(server().data_dir() / "sarnith_paper_signals.db-wal", "old-wal");
  write_text(server().data_dir() / "sarnith_paper_state.json", "old-state");
  write_text(server().data_dir() / "sarnith_state.json", "live stays");
  server().set_unit_active("torvessan-paper", true);
  Result<uint16_t> reset = reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 250);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, 0);
  EXPECT_EQ(read_text(server().data_dir() / "paper_balance"), "250");
  struct stat st {};
  ASSERT_EQ(::stat((server().data_dir() / "paper_balance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, testing::SshServer::kServiceUid);
  EXPECT_FALSE(fs::exists(server().data_dir() / "sarnith_paper_signals.db"));
  EXPECT_FALSE(fs::exists(server().data_dir() / "sarnith_paper_signals.db-wal"));
  EXPECT_FALSE(fs::exists(server().data_dir() / "sarnith_paper_state.json"));
  EXPECT_EQ(read_text(server().data_dir() / "sarnith_state.json"), "live stays");
  int baks = 0;
  for (const auto& e : fs::directory_iterator(server().data_dir()))
    if (e.path().filename().string().find(".bak-") != std::string::npos) ++baks;
  EXPECT_EQ(baks, 2);
  EXPECT_TRUE(server().unit_active("torvessan-paper"));
  EXPECT_TRUE(server().unit_enabled("torvessan-paper"));

  // A unit that won't stop: the refusal line, and nothing is moved.
  write_text(server().data_dir() / "sarnith_paper_state.json", "current");
  server().set_unit_stuck("torvessan-paper", true);
  Result<uint16_t> stuck = reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 100);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "the simulation bot on the server would not stop, so nothing was reset.");
  EXPECT_EQ(read_text(server().data_dir() / "sarnith_paper_state.json"), "current");
  EXPECT_EQ(read_text(server().data_dir() / "paper_balance"), "250");

  // A backup never replaces another, not even one made in the same second:
  // with every name of the coming ten minutes taken, the reset's copy gets the
  // first free numbered name.
  server().set_unit_stuck("torvessan-paper", false);
  const fs::path data = server().data_dir();
  write_text(data / "sarnith_paper_signals.db", "second-db");
  const auto now = static_cast<long long>(::time(nullptr));
  for (long long t = now - 1; t <= now + 600; ++t)
    for (const char* name : {"sarnith_paper_signals.db", "sarnith_paper_state.json"})
      write_text(data / (std::string(name) + ".bak-" + std::to_string(t)), "kept");
  ASSERT_TRUE(reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 300));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.find(".bak-") == std::string::npos) continue;
    const std::string text = read_text(e.path());
    if (text == "second-db" || text == "current") {
      copies.push_back(name);
    } else if (text != "kept") {
      EXPECT_TRUE(text.rfind("old-", 0) == 0) << name << " holds " << text;
    }
  }
  ASSERT_EQ(copies.size(), 2u) << "the database and the state each got their own copy";
  for (const std::string& name : copies) EXPECT_EQ(name.substr(name.rfind('.')), ".1") << name;
}

// The reset runs as root on the server, in a folder the service user owns:
// links planted there must not lead it to write, chown or chmod root's files.
TEST_F(ServerControl, SimulationResetOnTheServerFollowsNoLink) {
  connect_record();
  const fs::path data = server().data_dir();
  const fs::path victims = server().root() / "victim";  // /home/.fixture/victim on the server
  for (const char* name : {"paper_balance", ".sarnith_paper_pick_strategy", "sarnith_paper_state.json"}) {
    write_text(victims / name, std::string("root's own ") + name);
    fs::permissions(victims / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(std::string("/home/.fixture/victim/") + name, data / name);
    ASSERT_EQ(::lchown((data / name).c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  }

  Result<uint16_t> reset = reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 250);
  ASSERT_TRUE(reset) << reset.error();
  for (const char* name : {"paper_balance", ".sarnith_paper_pick_strategy", "sarnith_paper_state.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((victims / name).c_str(), &st), 0) << name;
    EXPECT_EQ(read_text(victims / name), std::string("root's own ") + name) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  for (const char* name : {"paper_balance", ".sarnith_paper_pick_strategy"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, testing::SshServer::kServiceUid) << name;
  }
  EXPECT_EQ(read_text(data / "paper_balance"), "250");
  EXPECT_TRUE(server().unit_active("torvessan-paper"));

  // The data folder itself a link to a folder of root's: refused before the
  // bot is stopped, and root's files stay as they were.
  fs::remove_all(data);
  fs::create_symlink("/home/.fixture/victim", data);
  Result<uint16_t> linked = reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 300);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "the bots' data folder on the server, /home/torvessan/data, is a link, not a folder of their own, so "
            "nothing was reset.");
  EXPECT_TRUE(server().unit_active("torvessan-paper"));
  for (const char* name : {"paper_balance", ".sarnith_paper_pick_strategy", "sarnith_paper_state.json"})
    EXPECT_EQ(read_text(victims / name), std::string("root's own ") + name) << name;
}

// The log action runs as root on the server but reads the bot's log, in the
// service user's folder, as that user: a log that is a link to a file only
// root may read shows nothing of it. A log of any length comes back bounded,
// its end kept and the cut said, and so do the journal's lines.
TEST_F(ServerControl, TheLogIsReadAsTheServiceUserAndComesBackBounded) {
  connect_record();
  plant_link(root_only_file("secret", "root-only-secret-line\n"), "bot.log");
  server().set_journal("torvessan-live", "journal line\n");
  Result<std::string> linked = run_server_control(command_deps(), "live", "log");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, "--- service ---\njournal line\n");

  // One line of 200 KiB, as a bot may print, and journal lines of 2000 bytes.
  write_text(server().data_dir() / "paper-bot.log", "first\nstart" + std::string(200 * 1024, 'x') + "END\n");
  std::string journal;
  for (int i = 1; i <= 20; ++i) journal += "j" + std::to_string(i) + std::string(2000, 'y') + "\n";
  server().set_journal("torvessan-paper", journal);
  Result<std::string> long_lines = run_server_control(command_deps(), "paper", "log");
  ASSERT_TRUE(long_lines) << long_lines.error();
  const std::string log_cut =
      "[\u2026 cut here: the log's last 80 lines came to more than 64 KiB, so only their end follows]\n";
  const std::string journal_cut =
      "[\u2026 cut here: the service's last 15 journal lines came to more than 16 KiB, so only their end follows]\n";
  ASSERT_EQ(long_lines->rfind(log_cut, 0), 0u) << long_lines->substr(0, 200);
  const std::size_t separator = long_lines->find("xEND\n--- service ---\n" + journal_cut);
  ASSERT_NE(separator, std::string::npos);
  EXPECT_EQ(separator + 5, log_cut.size() + 64 * 1024) << "the log's last 64 KiB";
  EXPECT_EQ(long_lines->size(), separator + 5 + 16 + journal_cut.size() + 16 * 1024);
  EXPECT_TRUE(long_lines->ends_with("j20" + std::string(2000, 'y') + "\n"));
  EXPECT_EQ(long_lines->find("start"), std::string::npos);
  EXPECT_EQ(long_lines->find("j5y"), std::string::npos) << "only the journal's last 15 lines";
}

// A server that sends more than a command's answer can hold is not read on:
// ssh is ended at the bound, and the sentence names the command and the
// bound. (The limits only catch a bound that does not hold.)
TEST_F(ServerControl, AnswersLargerThanTheirBoundsAreRefused) {
  connect_record();
  ServerCommandDeps deps = command_deps();
  deps.limits = {.probe = testing::kRemoteWait,
                 .log = testing::kRemoteWait,
                 .control = testing::kRemoteWait,
                 .download = testing::kRemoteWait,
                 .install = testing::kRemoteWait};
  auto too_long = [](const std::string& what, const char* bound) {
    return "The server's answer to " + what + " was larger than " + bound + ", so this app stopped reading it.";
  };
  struct Case {
    const char* name;
    std::function<void()> on_server;
    std::function<Result<std::string>()> ask;
    std::string error;
  } cases[] = {
      {"a restart whose systemctl prints without end",
       [&] { server().set_systemctl_floods(testing::SshServer::Flood::Output); },
       [&] { return run_server_control(deps, "live", "restart"); }, too_long("restarting the live bot", "64 KiB")},
      {"a restart whose systemctl complains without end",
       [&] { server().set_systemctl_floods(testing::SshServer::Flood::Errors); },
       [&] { return run_server_control(deps, "paper", "restart"); },
       too_long("restarting the simulation bot", "64 KiB")},
      {"a log without end", [&] { serve_endless_command_limit(); },
       [&] { return run_server_control(deps, "live", "log"); }, too_long("reading the live bot's log", "128 KiB")},
      {"a stop before a move back that prints without end", [&] { serve_endless_command_limit(); },
       [&] { return run_server_disconnect(deps, Disconnect::MoveBack); },
       "couldn't stop the bots on the server, so nothing was moved: " + too_long("stopping both bots", "64 KiB")},
      {"a reset that prints without end", [&] { serve_endless_command_limit(); },
       [&]() -> Result<std::string> {
         Result<uint16_t> reset =
             reset_simulation_on_server(testing::server_folder_of(data_dir), server().address(), 250);
         if (!reset) return fail(reset.error());
         return std::string("reset");
       },
       too_long("resetting the simulation account", "64 KiB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    c.on_server();
    Result<std::string> got = c.ask();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
    EXPECT_TRUE(engines.calls.empty());
  }
}

// The log is read once and only when it is a plain file: a log that is a
// pipe nobody writes to, or a link to a device that never ends, is not read
// at all, and nothing on the server is left reading it.
TEST_F(ServerControl, ALogThatIsNoPlainFileIsNotRead) {
  connect_record();
  server().set_journal("torvessan-live", "journal line\n");
  const fs::path log = server().data_dir() / "bot.log";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(log, ec);
    c.plant();
    ASSERT_EQ(::lchown(log.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
    Result<std::string> got = run_server_control(command_deps(), "live", "log");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "--- service ---\njournal line\n");
    EXPECT_FALSE(server().runs_with_argument("/home/torvessan/data/bot.log"));
  }
}

// A move back packs the service user's folder: one that the user made a
// link, to a folder of root's, is refused before a bot is stopped.
TEST_F(ServerControl, MoveBackRefusesADataFolderThatIsALink) {
  connect_record();
  bots_running_there();
  write_text(data_dir / "sarnith_state.json", "local-live");
  fs::remove_all(server().data_dir());
  const fs::path victim = server().root() / "victim";
  write_text(victim / "sarnith_state.json", "root's");
  write_text(victim / "sarnith_signals.db", "root's");
  fs::create_symlink("/home/.fixture/victim", server().data_dir());
  Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "couldn't stop the bots on the server, so nothing was moved: the bots' data folder on the server, "
            "/home/torvessan/data, is a link, not a folder of their own.");
  expect_bots_running_there();
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live");
  EXPECT_FALSE(fs::exists(data_dir / "sarnith_signals.db"));
  EXPECT_TRUE(bak_files().empty());
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_TRUE(engines.calls.empty());

  // Packed as the service user, a folder it cannot read stays unread even
  // where no link leads to it: root's own account file does not come home.
  fs::remove(server().data_dir());
  fs::create_directories(server().data_dir());
  write_text(server().data_dir() / "sarnith_paper_signals.db", "root's own");
  fs::permissions(server().data_dir() / "sarnith_paper_signals.db", fs::perms::owner_read | fs::perms::owner_write);
  Result<std::string> unread = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().rfind("the bots' accounts couldn't be downloaded from the server, so nothing was moved", 0),
            0u)
      << unread.error();
  EXPECT_FALSE(fs::exists(data_dir / "sarnith_paper_signals.db"));
  expect_bots_running_there();
}

// The server's copies are set aside by the service user's own rename, which
// neither replaces nor follows what is at the backup name: a link to a
// folder of root's that the service user puts there the moment before the
// rename (here by an `mv` on the PATH that plants it, then renames) makes
// the next backup name be taken, and nothing moves into that folder.
TEST_F(ServerControl, SettingTheServersCopiesAsideFollowsNoLink) {
  connect_record();
  bots_running_there();
  write_text(server().data_dir() / "sarnith_state.json", "server-live");
  write_text(server().data_dir() / "sarnith_signals.db", "server-live-db");
  const fs::path victim = server().root() / "roots-folder";
  fs::create_directories(victim);
  write_text(server().root() / "bin/mv",
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "case \"$last\" in *.bak-*) if mkdir /tmp/raced 2>/dev/null; then "
             "ln -s /home/.fixture/roots-folder \"$last\"; fi;; esac\n"
             "exec /bin/mv \"$@\"\n");
  fs::permissions(server().root() / "bin/mv", kRunnableByAll);
  Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  std::error_code ec;
  fs::remove(server().root() / "bin/mv", ec);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->find("The server still holds its copies"), std::string::npos) << *moved;
  EXPECT_TRUE(fs::is_empty(victim)) << "nothing moved into the folder the link names";
  std::vector<std::string> kept = bak_files_in(server().data_dir());
  ASSERT_EQ(kept.size(), 3u);
  // The first file set aside met the planted link, which stays as it was;
  // its copy took the next name. (Sorted: the link, the copy, the other file.)
  EXPECT_TRUE(fs::is_symlink(server().data_dir() / kept[0])) << kept[0];
  EXPECT_EQ(kept[1], kept[0] + ".1");
  EXPECT_EQ(read_text(server().data_dir() / kept[1]), "server-live-db");
  EXPECT_TRUE(kept[2].starts_with("sarnith_state.json.bak-")) << kept[2];
  EXPECT_EQ(read_text(server().data_dir() / kept[2]), "server-live");
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "server-live");
}

// A move back whose link is lost half-way, at each point where the link can
// drop: the server's side of the step (here the server's `timeout`, the
// first program of every remote command, for the step whose line holds a
// word of its own) ends its own SSH session before the step runs, while it
// runs or after it ran, and the server then refuses the key for a while, so
// every try again fails too. The step itself gets no help to outlive its
// link: what it ignores, it ignores of its own. Each time the bots run in one place at most and
// never a live bot in two, no account file is lost on either side, and the
// sentence says where they are; once the link is back, "Check again"
// finishes the move.
TEST_F(ServerControl, AMoveBackThatLosesItsLinkEndsWithTheBotsInOnePlace) {
  const std::string host = server().address();
  const std::string key = read_text(data_dir / "server/id_ed25519.pub");
  const std::string refuse_key = ": >/home/.fixture/authorized_keys; ";
  const std::string unknown = "The connection to " + host +
                              " was lost while moving the bots back, so this app doesn't know yet whether they still "
                              "run on the server; they stay stopped on this computer until it does (the last try: ";
  const std::string copying = "The connection to " + host +
                              " was lost while moving the bots back: they are stopped on the server with their "
                              "accounts kept there, and they start on this computer once those are copied here "
                              "(the last try: ";
  const std::string moved =
      "The bots are stopped on the server and running on this computer again. This computer's "
      "older copies were kept as .bak files.";
  const std::string set_aside_later =
      moved + " The connection was lost before the server's copies of their accounts were set aside there (";
  const std::string press = ". Open Run on a server and press Check again once the server answers.";
  struct Case {
    const char* name;
    const char* step;  // a word of that step's command line
    std::string cut;   // the server's side: runs before the step's own line
    bool key;          // an exchange key is stored on this computer
    // After the first move back:
    bool server_runs;     // the server's bots still run there
    bool here_runs;       // this computer's bots started
    std::string answer;   // the answer begins so (a failure, unless here_runs)
    MoveBackStage stage;  // the note left
    bool noted = true;    // a note is left (else the move back is simply made again)
  } cases[] = {
      {"before the server's bots are stopped", "BOTS_BEFORE", "cut_link; " + refuse_key + "exit 255", true, true, false,
       unknown, MoveBackStage::Stopping},
      {"while they are stopped", "BOTS_BEFORE", "cut_link; " + refuse_key, false, false, false, unknown,
       MoveBackStage::Stopping},
      {"after they stopped, before the answer came", "BOTS_BEFORE",
       "/usr/bin/timeout \"$@\"; rc=$?; cut_link; " + refuse_key + "exit $rc", false, false, false, unknown,
       MoveBackStage::Stopping},
      {"during the download", "tar -czf", "cut_link; " + refuse_key, false, false, false, copying,
       MoveBackStage::Copying},
      // A link that holds but a download that never ends within its limit:
      // the server's bots are put back as they were.
      {"the download outlasts this app's limit", "tar -czf", "/bin/sleep 6; exit 1", false, true, false,
       "the bots' accounts didn't arrive from the server within 3 seconds, so nothing was moved: the bots on the "
       "server are back as they were, and their accounts are still there.",
       MoveBackStage::Copying, false},
      {"after the download, before the server's copies are set aside", ".bak-", "cut_link; " + refuse_key + "exit 255",
       false, false, true, set_aside_later, MoveBackStage::SettingAside},
      {"after the server's copies were set aside", ".bak-",
       "/usr/bin/timeout \"$@\"; rc=$?; cut_link; " + refuse_key + "exit $rc", false, false, true, set_aside_later,
       MoveBackStage::SettingAside},
  };
  const std::vector<std::string> accounts = {"server-live", "server-live-db", "900", "local-live", "250"};
  auto contents_in = [](const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) found.insert(read_text(e.path()));
    return found;
  };
  auto nothing_lost = [&] {
    std::set<std::string> found = contents_in(data_dir);
    found.merge(contents_in(server().data_dir()));
    for (const std::string& account : accounts) EXPECT_TRUE(found.count(account)) << "lost: " << account;
  };
  auto never_two_live_bots = [&] {
    EXPECT_FALSE(engines.live_running && server().unit_active("torvessan-live")) << "a live bot in two places";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset_state();
    add_service_user();
    server().authorize(key);
    for (const auto& e : fs::directory_iterator(data_dir))
      if (e.is_regular_file()) fs::remove(e.path());
    connect_record();
    bots_running_there();
    write_text(server().data_dir() / "sarnith_state.json", "server-live");
    write_text(server().data_dir() / "sarnith_signals.db", "server-live-db");
    write_text(server().data_dir() / "paper_balance", "900");
    write_text(data_dir / "sarnith_state.json", "local-live");
    write_text(data_dir / "paper_balance", "250");
    engines = {.sim_running = false, .live_running = false, .live_prerequisites = c.key, .calls = {}};
    cut_link_at(c.step, c.cut);
    ServerCommandDeps deps = command_deps();
    deps.limits.resume_tries = 2;
    deps.limits.resume_every = std::chrono::milliseconds(200);
    deps.limits.download = std::chrono::seconds(3);

    Result<std::string> first = run_server_disconnect(deps, Disconnect::MoveBack);
    const std::string said = first ? *first : first.error();
    EXPECT_EQ(first.ok(), c.here_runs) << said;
    EXPECT_TRUE(said.starts_with(c.answer)) << said;
    if (c.noted) {
      EXPECT_TRUE(said.ends_with(c.here_runs ? "); press Check again to finish." : press)) << said;
    }
    std::optional<InstallNote> note = load_install_note(data_dir);
    ASSERT_EQ(note.has_value(), c.noted) << "what the move back needs to go on, or nothing to go on";
    if (note) {
      EXPECT_EQ(note->stage, c.stage);
      EXPECT_EQ(keeps_bots_stopped_here(*note), !c.here_runs);
    }
    // A step that the cut did not keep from running runs on there, by
    // itself, after this app has moved on.
    if (!c.server_runs) {
      EXPECT_TRUE(testing::wait_until("the step to run on to its end on the server", [&] {
        return !server().unit_active("torvessan-live") && !server().unit_active("torvessan-paper") &&
               !server().unit_enabled("torvessan-live") && !server().unit_enabled("torvessan-paper");
      }));
    }
    for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
      EXPECT_EQ(server().unit_active(unit), c.server_runs) << unit;
      EXPECT_EQ(server().unit_enabled(unit), c.server_runs) << unit;
    }
    EXPECT_EQ(engines.calls, c.here_runs ? std::vector<std::string>{"restart+live"} : std::vector<std::string>{});
    EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram).has_value(), !c.here_runs);
    nothing_lost();
    never_two_live_bots();
    if (!c.here_runs) {
      EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live") << "nothing here moves before it's known";
    }

    // The link is back: Check again finishes the move (or, with nothing
    // left to finish, the move back is made again).
    server().authorize(key);
    Result<std::string> again =
        c.noted ? run_move_back_resume(deps) : run_server_disconnect(deps, Disconnect::MoveBack);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, c.here_runs ? "The server's copies of the bots' accounts are set aside there now; your bots "
                                    "run on this computer."
                                  : moved);
    EXPECT_FALSE(load_install_note(data_dir));
    EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
    EXPECT_EQ(engines.calls, std::vector<std::string>{"restart+live"}) << "the bots here started once";
    EXPECT_TRUE(engines.sim_running);
    EXPECT_EQ(engines.live_running, c.key);
    for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
      EXPECT_FALSE(server().unit_active(unit)) << unit;
      EXPECT_FALSE(server().unit_enabled(unit)) << unit;
    }
    EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "server-live");
    EXPECT_EQ(read_text(data_dir / "paper_balance"), "900");
    // The server's copies were set aside once, under one stamp, whatever
    // try's answer was lost.
    std::vector<std::string> kept = bak_files_in(server().data_dir());
    ASSERT_EQ(kept.size(), 3u) << ::testing::PrintToString(kept);
    for (const std::string& name : kept) EXPECT_TRUE(std::regex_match(name, std::regex(R"(.*\.bak-\d+)"))) << name;
    for (const char* name : {"sarnith_state.json", "sarnith_signals.db", "paper_balance"})
      EXPECT_FALSE(fs::exists(server().data_dir() / name)) << name;
    nothing_lost();
    never_two_live_bots();
    EXPECT_EQ(run_move_back_resume(deps).error(), "no move back is waiting to be checked");
  }
}

// A move back tried again after a lost link puts the server's bots back as
// they were before its first try, not as that try left them: here the first
// try stopped both unseen, the second finds an account too large to bring
// home, and the live bot runs again while the simulation bot the user had
// stopped stays stopped.
TEST_F(ServerControl, AMoveBackTriedAgainPutsTheBotsBackAsTheyWereBeforeItsFirstTry) {
  connect_record();
  bots_running_there();
  ASSERT_TRUE(run_server_control(command_deps(), "paper", "stop"));
  write_text(server().data_dir() / "sarnith_signals.db", std::string(3 * kMiB, 'd'));
  write_text(server().data_dir() / "sarnith_state.json", "server-live");
  write_text(data_dir / "sarnith_state.json", "local-live");
  cut_link_at("BOTS_BEFORE", "cut_link; : >/home/.fixture/authorized_keys; ");
  ServerCommandDeps deps = command_deps();
  deps.limits.resume_tries = 1;
  deps.move_back = {.archive_bytes = kMiB, .file_bytes = kMiB, .total_bytes = 2 * kMiB, .spare_bytes = kMiB};

  ASSERT_FALSE(run_server_disconnect(deps, Disconnect::MoveBack));
  ASSERT_TRUE(testing::wait_until("the stop to run on to its end on the server",
                                  [&] { return !server().unit_active("torvessan-live"); }));
  server().authorize(read_text(data_dir / "server/id_ed25519.pub"));
  Result<std::string> again = run_move_back_resume(deps);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "the server's sarnith_signals.db is 3 MiB, more than the 1 MiB a move back takes for one file, so nothing "
            "was moved: the bots on the server are back as they were, and their accounts are still there.");
  EXPECT_TRUE(server().unit_active("torvessan-live"));
  EXPECT_TRUE(server().unit_enabled("torvessan-live"));
  EXPECT_FALSE(server().unit_active("torvessan-paper"));
  EXPECT_FALSE(server().unit_enabled("torvessan-paper"));
  EXPECT_FALSE(load_install_note(data_dir)) << "nothing is left to go on with";
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_TRUE(engines.calls.empty());
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live");
  EXPECT_EQ(read_text(server().data_dir() / "sarnith_state.json"), "server-live");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(server().sysroot() / "etc/torvessan", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("move-back."))
        << "what the stop kept goes with the move back";
}

}  // namespace
}  // namespace vm
