// Test support for the server commands: one real sshd per test process (see
// ssh_server.h), this computer's folders in a private temporary folder, and
// fake local engines that record what the commands asked of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/server_command_deps.h"
#include "server/ssh_key.h"
#include "server/ssh_transport.h"
#include "shared/server_record.h"
#include "tests/server/ssh_server.h"
#include "tests/support/program_name.h"
#include "tests/support/server_access.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace vm::testing {

// The app's limit for a test's remote command, where the limit only catches
// a hang: the server's own part of it (four fifths) leaves the command twice
// the shared deadline, ssh's connection included.
inline constexpr std::chrono::milliseconds kRemoteWait = kWaitLimit * 5 / 2;
inline const RemoteJob kTestCommand{.what = "a test command", .limit = kRemoteWait};

// A server-side script's way to lose its link half-way: `cut_link` ends the
// SSH session it runs in (the app's ssh then ends as on a dropped
// connection), and the script, as the app's own remote scripts do, carries
// on without anyone to print to.
inline const std::string kCutLink =
    "trap '' PIPE; cut_link() { p=$$; while [ \"$p\" -gt 1 ]; do "
    "if [ \"$(cat /proc/$p/comm)\" = sshd ]; then kill -9 \"$p\"; return; fi; "
    "p=$(awk '{print $4}' /proc/$p/stat); done; }; ";

// The local engines as the server commands see them.
struct FakeEngines {
  bool sim_running = true;
  bool live_running = true;
  bool live_prerequisites = true;
  std::vector<std::string> calls;  // "stop", "restart", "restart+live"

  void stop() {
    calls.push_back("stop");
    sim_running = live_running = false;
  }
  void restart(bool also_live) {
    calls.push_back(also_live ? "restart+live" : "restart");
    sim_running = true;
    if (also_live && live_prerequisites) live_running = true;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshServer::unavailable_reason().empty()) return;
    server_ = new SshServer();
    if (!server_->start()) {
      ADD_FAILURE() << "sshd did not start:\n" << server_->log();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (std::string why = SshServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(server_, nullptr);
    server_->reset_state();
    data_dir = home / "data";
    app_data_dir = home / "appdata";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(app_data_dir);
    Result<std::string> key = setup_ssh_key(testing::server_folder_of(data_dir));
    ASSERT_TRUE(key) << key.error();
    server_->authorize(*key);
  }

  SshServer& server() { return *server_; }

  ServerCommandDeps command_deps(const std::filesystem::path& resources = {}) {
    return ServerCommandDeps{
        .data_dir = data_dir,
        .app_data_dir = app_data_dir,
        .program = std::string(kProgram),
        .version = "0.1.11",
        .server_resources = [resources]() -> Result<std::filesystem::path> { return resources; },
        .legal_accepted = [this] { return legal_ok; },
        .engines = {.stop_all_and_wait = [this] { engines.stop(); },
                    .restart = [this](AlsoLive also_live) { engines.restart(also_live == AlsoLive::Yes); },
                    .credentials_configured = [this] { return credentials_ok; }},
        // The limits that only catch a server that hangs: a test of what a
        // command does must not end at the app's limit on a busy machine.
        .limits = {.probe = kRemoteWait, .log = kRemoteWait, .control = kRemoteWait},
    };
  }

  // A record for the fixture's server, as a successful install leaves it.
  void connect_record() {
    ASSERT_TRUE(save_server_info(data_dir, vm::testing::kProgram,
                                 ServerInfo{.host = server().address(),
                                            .url = "https://127.0.0.1",
                                            .token = "tok",
                                            .version = "0.1.11",
                                            .installed_at = 1,
                                            .https_ok = false}));
  }

  TempDir home;
  std::filesystem::path data_dir, app_data_dir;
  FakeEngines engines;
  bool legal_ok = true;
  bool credentials_ok = false;

  static inline SshServer* server_ = nullptr;
};

}  // namespace vm::testing
