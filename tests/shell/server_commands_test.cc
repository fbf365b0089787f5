// The server commands as the page calls them: through a built (headless)
// application, answered from the blocking pool, against a real sshd.
#include <future>

#include "desktop/app.h"
#include "shared/app_state.h"
#include "shared/legal.h"
#include "shared/server_record.h"
#include "shell/server_commands.h"
#include "tests/server/server_test_support.h"
#include "tests/support/program_name.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using desktop::Answer;
using desktop::Json;

class ServerCommands : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    resources = home / "resources";
    testing::write_text(resources / "server/install.sh",
                        "echo TORVESSAN_SERVICES_STARTED; echo TORVESSAN_URL=https://srv; echo 'TORVESSAN_TOKEN=t\"q'; "
                        "echo TORVESSAN_HTTPS=1");
    testing::write_text(resources / "server/app/sarnith.py", "");
    desktop::Builder builder;
    builder.manage(std::make_unique<AppState>(data_dir, app_data_dir, std::string(vm::testing::kProgram)))
        .resource_dir(resources);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }

  LocalEngines local() {
    return LocalEngines{
        .stop_all_and_wait = [this] { engines.stop(); },
        .restart = [this](AlsoLive also_live) { engines.restart(also_live == AlsoLive::Yes); },
        .credentials_configured = [] { return false; },
    };
  }

  // Runs one task command and waits for its one answer.
  Answer call(void (*command)(desktop::AppHandle, desktop::Invoke&, LocalEngines), const std::string& name, Json args) {
    std::promise<Answer> answered;
    std::future<Answer> answer = answered.get_future();
    desktop::Invoke invoke{name, std::move(args),
                           desktop::Responder([&](Answer a) { answered.set_value(std::move(a)); }, name)};
    command(app->handle(), invoke, local());
    return answer.get();
  }

  fs::path resources;
  std::unique_ptr<desktop::App> app;
};

TEST_F(ServerCommands, TaskCommandsRefuseMissingOrMistypedArguments) {
  struct Case {
    void (*command)(desktop::AppHandle, desktop::Invoke&, LocalEngines);
    const char* name;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {server_install, "server_install", {{"host", "h"}}, "bring"},
      {server_install, "server_install", {{"host", 7}, {"bring", true}}, "host"},
      {server_control, "server_control", {{"mode", "live"}}, "action"},
      {server_disconnect, "server_disconnect", {{"moveBack", 1}}, "moveBack"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_NE(a.payload.find(c.name), std::string::npos) << a.payload;
    EXPECT_NE(a.payload.find(c.key), std::string::npos) << a.payload;
  }
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerCommands, InstallControlAndForgetAnswerThePage) {
  ASSERT_TRUE(record_legal_acceptance(data_dir));
  Answer installed = call(server_install, "server_install", {{"host", server().address()}, {"bring", false}});
  ASSERT_TRUE(installed.ok) << installed.payload;
  std::optional<ServerInfo> record = load_server_info(data_dir, vm::testing::kProgram);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "t\"q");
  EXPECT_TRUE(record->https_ok);
  EXPECT_EQ(installed.payload, serialize_server_info(*record));
  EXPECT_NE(installed.payload.find("\"token\":\"t\\\"q\""), std::string::npos);
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});

  Answer restarted = call(server_control, "server_control", {{"mode", "paper"}, {"action", "restart"}});
  ASSERT_TRUE(restarted.ok) << restarted.payload;
  EXPECT_EQ(restarted.payload, "\"restarted\\n\"");

  Answer forgot = call(server_disconnect, "server_disconnect", {{"moveBack", false}});
  ASSERT_TRUE(forgot.ok);
  EXPECT_EQ(forgot.payload, "\"This app has forgotten the server. Anything still running there keeps running.\"");
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"stop", "restart"}));

  Answer none = call(server_control, "server_control", {{"mode", "paper"}, {"action", "restart"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "no server is connected");

  Result<std::string> key = server_key(data_dir);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->rfind("ssh-ed25519 ", 0), 0u);
}

}  // namespace
}  // namespace vm
