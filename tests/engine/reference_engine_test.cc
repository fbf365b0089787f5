// The shell with the reference engine from resources/: launch, stale-engine
// kill, port, token, a real HTTP answer, and the stop; an engine that refuses
// its token file at start, and the start after the file is mended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"
#include "shell/endpoints.h"
#include "tests/engine/fixture_engine.h"
#include "tests/support/hostile_files.h"
#include "tests/support/program_name.h"

namespace vm {
namespace {

using testing::read_text;
using testing::wait_gone;

// One HTTP/1.0 GET on 127.0.0.1; answers the whole response, "" when the
// connection fails.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  OwnedHandle sock(fd);
  timeval limit{testing::kWaitLimitSeconds.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  auto answer = read_all(fd);
  return answer ? *answer : "";
}

class ReferenceEngine : public ::testing::Test {
 protected:
  ReferenceEngine() {
    env.set("APPDATA", root.path().string());
    std::filesystem::create_directories(data);
    const char* source = std::getenv("VELMARIN_SOURCE_DIR");
    resources = std::filesystem::path(source ? source : ".") / "resources";
    desktop::Builder builder;
    builder.resource_dir(resources)
        .manage(std::make_unique<AppState>(data, resolve_app_data_dir(), std::string(vm::testing::kProgram)))
        .invoke_handler(command_dispatcher);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }
  ~ReferenceEngine() override { stop_all_engines(app->handle().state<AppState>(), StopWait::UntilExited); }

  desktop::Answer call(const std::string& name, desktop::Json args = desktop::Json::object()) {
    auto done = std::make_shared<std::promise<desktop::Answer>>();
    app->handle().dispatch(
        {name, std::move(args), desktop::Responder([done](desktop::Answer a) { done->set_value(a); }, name)});
    auto future = done->get_future();
    if (future.wait_for(testing::kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  testing::TempDir root;
  testing::ScopedEnv env;
  const std::filesystem::path data = root / "Velmarin";
  std::filesystem::path resources;
  std::unique_ptr<desktop::App> app;
};

TEST_F(ReferenceEngine, LaunchReplacesAStaleEngineServesAndStops) {
  const auto program = resources / "binaries/velmarin-engine";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;

  // One left over from an earlier run, serving already.
  auto stale = spawn_process({.program = program,
                              .args = engine_arguments(data, EngineMode::Simulation, ::getpid()),
                              .env_remove = {},
                              .out = Stdio::null(),
                              .err = Stdio::null()});
  ASSERT_TRUE(stale) << stale.error();
  ASSERT_TRUE(wait_engine_port(data, EngineMode::Simulation, testing::kWaitLimitSeconds.count()));

  auto started = call("start_engine", {{"mode", "sim"}});
  ASSERT_TRUE(started.ok) << started.payload;
  const auto port = static_cast<std::uint16_t>(std::stoul(started.payload));
  stale->wait();

  auto report = desktop::Json::parse(call("get_endpoints").payload);
  EXPECT_EQ(report["sim"]["running"], true);
  EXPECT_EQ(report["sim"]["port"], port);
  ASSERT_TRUE(report["token"].is_string()) << report.dump();
  const std::string token = report["token"];

  auto status = http_get(port, "/status", token);
  EXPECT_EQ(status.rfind("HTTP/1.", 0), 0u) << status;
  EXPECT_NE(status.find(" 200 "), std::string::npos) << status.substr(0, 200);
  EXPECT_NE(http_get(port, "/status", "wrong-token").find(" 401 "), std::string::npos);
  EXPECT_FALSE(read_text(data / "paper-bot.log").empty());

  std::optional<ProcessId> pid;
  {
    auto& state = app->handle().state<AppState>();
    EngineSlots::Lock slots(state.engine_slots);
    pid = slots.pid(EngineMode::Simulation);
  }
  EXPECT_TRUE(call("stop_engine", {{"mode", "sim"}}).ok);
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(*pid)));
  EXPECT_FALSE(std::filesystem::exists(data / "runtime_paper.json"));
  EXPECT_TRUE(find_engine_pids(data, EngineSearch::AnyMode).empty());
}

// An engine that refuses its token file ends at once; the start answers the
// engine's own sentence (not the timeout after the whole wait), the endpoints
// report keeps it, and once the file is mended the next start comes up.
TEST_F(ReferenceEngine, BadTokenFileIsNamedByTheStartAndTheStartAfterTheFixWorks) {
  const auto token = data / "api_token";
  const std::string secret = "kept-out-of-every-message";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"fifo", [&] { testing::make_fifo(token); }, "is not a regular file"},
      {"link", [&] { std::filesystem::create_symlink(root / "elsewhere", token); }, "is a link"},
      {"huge", [&] { testing::make_huge_file(token, 1u << 20); }, "is larger than 4096 bytes, so it holds no token"},
      {"not text", [&] { testing::write_text(token, "\xff\xfe" + secret); }, "is not text"},
  };
  testing::write_text(root / "elsewhere", secret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // The page asks for the endpoints all through a start; the report may be
    // the one that notices the engine's end.
    std::atomic<bool> answered = false;
    auto polls = std::async(std::launch::async, [&] {
      while (!answered) {
        (void)get_endpoints(app->handle().state<AppState>());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto started = call("start_engine", {{"mode", "sim"}});
    answered = true;
    polls.get();
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.payload, "the simulation engine stopped at start: The access token file " + token.string() + " " +
                                   c.why + "; remove it and the engine makes a new one.");
    EXPECT_EQ(started.payload.find(secret), std::string::npos);

    auto report = desktop::Json::parse(call("get_endpoints").payload);
    EXPECT_EQ(report["sim"]["running"], false);
    EXPECT_EQ(report["sim"]["start_error"], started.payload);
    std::filesystem::remove(token);
  }

  // The reset's start, too, answers the sentence rather than its timeout.
  std::filesystem::create_symlink(root / "elsewhere", token);
  auto reset = call("reset_simulation", {{"balance", 250}});
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.payload, "the simulation engine stopped at start: The access token file " + token.string() +
                               " is a link; remove it and the engine makes a new one.");
  std::filesystem::remove(token);

  // Mended: the engine makes a new token and comes up; the old sentence goes.
  auto started = call("start_engine", {{"mode", "sim"}});
  ASSERT_TRUE(started.ok) << started.payload;
  auto report = desktop::Json::parse(call("get_endpoints").payload);
  EXPECT_EQ(report["sim"]["running"], true);
  EXPECT_FALSE(report["sim"].contains("start_error")) << report.dump();
  EXPECT_TRUE(report["token"].is_string());
}

}  // namespace
}  // namespace vm
