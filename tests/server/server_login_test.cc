// The server reached as a login other than root: every remote command runs
// with root rights through password-less sudo, and a login without it is
// refused before anything is stopped, sent or changed.
#include <sys/stat.h>

#include <fstream>

#include "server/server_control.h"
#include "server/server_install.h"
#include "server/server_reset.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"
#include "tests/support/program_name.h"
#include "tests/support/server_access.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Each test starts from the same picture: one login with password-less sudo (deploy), one without
// (guest), bots installed and running on the server, and local accounts whose contents differ from
// the server's. The text of a file alone then tells where it came from: "server-live" or
// "local-live".
class ServerLogin : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // GTEST_SKIP in the base class returns only from the base SetUp. Without this check the lines
    // below would use server(), which dereferences a null pointer when no sshd was started.
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/sudo")) << "the sudo package is needed (scripts/setup.sh installs it)";
    server().add_login("deploy", 4100, true);
    server().add_login("guest", 4101, false);
    // Bots on the server, in a data folder only the service user (and root) may enter.
    std::ofstream(server().root() / "passwd", std::ios::app) << "torvessan:x:64123:64123::/home/torvessan:/bin/false\n";
    // The group carries the gid 64123 that the passwd entry above names; appending keeps the
    // entries already in the file.
    std::ofstream(server().root() / "group", std::ios::app) << "torvessan:x:64123:\n";
    const fs::path data = server().data_dir();
    write_text(data / "sarnith_state.json", "server-live");
    write_text(data / "sarnith_signals.db", "server-db");
    write_text(data / "sarnith_paper_state.json", "server-paper");
    write_text(data / "paper-bot.log", "paper line\n");
    // The test process created these files, so each is handed to the service user by name; chown
    // on a folder doesn't reach what is inside it.
    for (const fs::path& path :
         {server().torvessan_home(), data, data / "sarnith_state.json", data / "sarnith_signals.db",
          data / "sarnith_paper_state.json", data / "paper-bot.log"})
      ASSERT_EQ(::chown(path.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
    // Mode 0700 makes the test tell: a command that ran as uid 4100 instead of root couldn't even
    // look into this folder.
    fs::permissions(data, fs::perms::owner_all);
    for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
      server().set_unit_active(unit, true);
      write_text(server().root() / "units" / (std::string(unit) + ".enabled"), "");
    }
    // The local balance is 50, and the server gets no paper_balance at all, so one that turns up
    // there can only have been written by a command under test.
    write_text(data_dir / "sarnith_state.json", "local-live");
    write_text(data_dir / "paper_balance", "50");
  }

  // An installer that says who runs it and reports a record.
  fs::path installer() {
    const fs::path dir = home / "resources/server";
    write_text(dir / "install.sh",
               "echo \"installer uid $(id -u) args $*\"; echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=tok\n");
    write_text(dir / "app/sarnith.py", "");
    return dir;
  }

  // Stands in for a successful install, so that control and disconnect have a server to log in to
  // as the given login.
  void record_for(const std::string& login) {
    ASSERT_TRUE(save_server_info(data_dir, vm::testing::kProgram,
                                 ServerInfo{.host = server().address_for(login),
                                            .url = "https://127.0.0.1",
                                            .token = "tok",
                                            .version = "0.1.11",
                                            .installed_at = 1,
                                            .https_ok = false}));
  }

  std::string log() { return read_text(install_log_path(testing::server_folder_of(data_dir))); }
};

// The steps build on each other: the install leaves the record that control and disconnect find
// the server by, and the balance set by the reset is the one the move back brings home.
TEST_F(ServerLogin, PasswordLessSudoRunsEveryCommandAsRoot) {
  // The probe sees the bots, so nothing is carried over them.
  Result<ServerInfo> installed = run_server_install(
      command_deps(installer()), parse_server_address(server().address_for("deploy")), BringAccounts::Yes);
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();
  EXPECT_EQ(installed->host, server().address_for("deploy"));
  EXPECT_NE(log().find("    this server already has Torvessan"), std::string::npos) << log();
  // The login's own uid is 4100, so uid 0 shows that the installer went through sudo.
  EXPECT_NE(log().find("installer uid 0 args --site 127.0.0.1\n"), std::string::npos) << log();
  // A lone "stop" also shows that the local bots weren't restarted after the install succeeded.
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});

  Result<std::string> bot_log = run_server_control(command_deps(), "paper", "log");
  ASSERT_TRUE(bot_log) << bot_log.error();
  EXPECT_EQ(*bot_log, "paper line\n--- service ---\n");
  EXPECT_EQ(run_server_control(command_deps(), "live", "stop").value(), "stopped\n");
  EXPECT_FALSE(server().unit_active("torvessan-live"));
  EXPECT_EQ(run_server_control(command_deps(), "live", "start").value(), "started\n");
  EXPECT_TRUE(server().unit_active("torvessan-live"));

  Result<uint16_t> reset =
      reset_simulation_on_server(testing::server_folder_of(data_dir), server().address_for("deploy"), 250);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(read_text(server().data_dir() / "paper_balance"), "250");

  // Drops the install's "stop" and sets the running flags back to true, so the check at the end
  // sees only what the disconnect asked for.
  engines = {};
  Result<std::string> moved = run_server_disconnect(command_deps(), Disconnect::MoveBack);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "server-live");
  EXPECT_EQ(read_text(data_dir / "sarnith_signals.db"), "server-db");
  // 250 replaces the local 50: the value went from the reset to the server and came back with the
  // move.
  EXPECT_EQ(read_text(data_dir / "paper_balance"), "250");
  // Nothing above stopped the paper bot, so it was the move back that did.
  EXPECT_FALSE(server().unit_active("torvessan-paper"));
  EXPECT_EQ(engines.calls, std::vector<std::string>{"restart+live"});
}

TEST_F(ServerLogin, ALoginWithoutPasswordLessSudoIsRefusedBeforeAnythingHappens) {
  const std::string login = server().address_for("guest");
  const std::string refusal =
      "The login 'guest' on the server can't use sudo without a password; log in as root, or give 'guest' "
      "password-less sudo.";

  Result<ServerInfo> installed =
      run_server_install(command_deps(installer()), parse_server_address(login), BringAccounts::Yes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), refusal);
  // The whole log is compared, so any step logged between connecting and the refusal would fail
  // here.
  EXPECT_EQ(log(), "==> Connecting to the server\nERROR: " + refusal + "\n");
  EXPECT_TRUE(engines.calls.empty()) << "the bots on this computer keep running";
  EXPECT_TRUE(server().install_folders().empty());

  // The refused install returned no record, so one is written by hand; otherwise the commands
  // below would have no server to try.
  record_for("guest");
  EXPECT_EQ(run_server_control(command_deps(), "live", "stop").error(), refusal);
  EXPECT_EQ(run_server_control(command_deps(), "paper", "log").error(), refusal);
  EXPECT_EQ(reset_simulation_on_server(testing::server_folder_of(data_dir), login, 250).error(), refusal);
  // Disconnect stops the server's bots before it moves files, so the refusal arrives wrapped in
  // the sentence for that first step.
  EXPECT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).error(),
            "couldn't stop the bots on the server, so nothing was moved: " + refusal);

  // Stricter than looking at the units' state: not even an attempt at systemctl was made.
  EXPECT_EQ(server().systemctl_calls(), "");
  for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
    EXPECT_TRUE(server().unit_active(unit)) << unit;
    EXPECT_TRUE(server().unit_enabled(unit)) << unit;
  }
  EXPECT_FALSE(fs::exists(server().data_dir() / "paper_balance"));
  EXPECT_EQ(read_text(server().data_dir() / "sarnith_paper_state.json"), "server-paper");
  EXPECT_EQ(read_text(data_dir / "sarnith_state.json"), "local-live");
  EXPECT_EQ(read_text(data_dir / "paper_balance"), "50");
  // The failed move back keeps the record, so the app still knows its server.
  EXPECT_TRUE(load_server_info(data_dir, vm::testing::kProgram));
  // The calls were never cleared in this test, so this covers everything from the install to the
  // disconnect.
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerLogin, AServerWithoutSudoIsToldSo) {
  // A login whose shell finds no sudo, as on a server that has none: its
  // PATH holds one empty folder, so only the shell's built-ins run.
  write_text(server().root() / "no-sudo-shell",
             "#!/bin/sh\nPATH=/home/.fixture/no-sudo-bin\nexport PATH\nexec /bin/sh \"$@\"\n");
  // Mode 0755: the script runs as the login plain, and its interpreter has to read the file as
  // well as execute it.
  fs::permissions(server().root() / "no-sudo-shell", fs::perms::owner_all | fs::perms::others_read |
                                                         fs::perms::others_exec | fs::perms::group_read |
                                                         fs::perms::group_exec);
  fs::create_directories(server().root() / "no-sudo-bin");
  // No password matches "*", so this login gets in by key only. Its shell is the script written
  // above, under the path the server sees.
  std::ofstream(server().root() / "passwd", std::ios::app) << "plain:*:4102:4102::/tmp:/home/.fixture/no-sudo-shell\n";
  std::ofstream(server().root() / "group", std::ios::app) << "plain:x:4102:\n";
  const std::string refusal =
      "The login 'plain' on the server can't get root rights, because sudo isn't installed there; log in as root, "
      "or install sudo and give 'plain' password-less sudo.";

  Result<ServerInfo> installed = run_server_install(
      command_deps(installer()), parse_server_address(server().address_for("plain")), BringAccounts::Yes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), refusal);
  EXPECT_TRUE(engines.calls.empty()) << "the bots on this computer keep running";
  record_for("plain");
  EXPECT_EQ(run_server_control(command_deps(), "live", "restart").error(), refusal);
  EXPECT_EQ(run_server_disconnect(command_deps(), Disconnect::MoveBack).error(),
            "couldn't stop the bots on the server, so nothing was moved: " + refusal);
  EXPECT_EQ(server().systemctl_calls(), "");
  EXPECT_TRUE(server().unit_active("torvessan-live"));
}

}  // namespace
}  // namespace vm
