// The update commands through the dispatcher, with a real engine process
// running, a real HTTPS feed on 127.0.0.1 and packages signed by the real
// minisign tool: every refused update leaves the engine running and every
// file of the installed tree as it was; a good one replaces the tree, stops
// the engine and restarts the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "engine/stop.h"
#include "shell/update_commands.h"
#include "tests/desktop/update_fixture.h"
#include "tests/engine/fixture_engine.h"
#include "tests/support/program_name.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::make_install_tree;
using testing::program_script;
using testing::PublishOptions;
using testing::read_text;
using testing::snapshot;
using testing::UpdateServer;
using testing::write_text;

// The percentage is rounded half up: 1 of 200 is 0.5 and gives 1, while 1 of 201 is just under and
// gives 0. An unknown total gives no percentage, and a total of 0 gives 0 instead of a division by
// zero. More than the announced size is not capped at 100 (300 of 200 gives 150), but the result
// stops at 4294967295, the largest 32-bit value.
TEST(UpdateProgress, PercentTable) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<std::uint32_t> percent;
  } cases[] = {
      {10, std::nullopt, std::nullopt},
      {10, 0, 0},
      {1, 200, 1},
      {1, 201, 0},
      {200, 200, 100},
      {300, 200, 150},
      {0, 5, 0},
      {~0ull, 1, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(update_progress_percent(c.downloaded, c.total), c.percent) << c.downloaded;
}

TEST(UpdateInfo, KeysInOrderWithNulls) {
  desktop::Release r{"0.2.0", "0.1.11", std::nullopt, std::nullopt, "https://x", "sig"};
  EXPECT_EQ(update_info_json(r), R"({"version":"0.2.0","current_version":"0.1.11","notes":null,"date":null})");
  r.notes = "n\"1";
  r.date = "2026-12-01 9:05:00.0 +00:00:00";
  EXPECT_EQ(update_info_json(r),
            R"({"version":"0.2.0","current_version":"0.1.11","notes":"n\"1","date":"2026-12-01 9:05:00.0 +00:00:00"})");
}

// A loop without a window that keeps every event sent to the page and
// notes when the application asks to end (a restart ends the loop first).
struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> progress;  // payloads of "update://progress"
  bool quit = false;
};

class RecordingBackend : public desktop::Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recorded> seen) : seen_(std::move(seen)) {}
  Result<void> create_windows(desktop::AppHandle) override { return {}; }
  void run_loop() override {}
  void post(std::function<void()> fn) override { fn(); }
  void quit() override {
    std::lock_guard lock(seen_->mutex);
    // The flag is set under the mutex before the notify, and the tests wait with quit as the
    // predicate, so a quit that comes before the wait begins is still seen.
    seen_->quit = true;
    seen_->changed.notify_all();
  }
  std::shared_ptr<desktop::Window> window(std::string_view) override { return nullptr; }
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(seen_->mutex);
    // Events with other names are dropped, so the tests can read the last entries as the end of
    // the download's reporting.
    if (event == "update://progress") seen_->progress.push_back(payload);
  }
  void accept_certificate(const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<Recorded> seen_;
};

class UpdateCommands : public testing::EngineFixture {
 protected:
  UpdateCommands() {
    make_install_tree(tree, "old");
    make_install_tree(root / "new", "new");
  }

  // The program path decides what the updater takes for its installed copy, so each test chooses
  // it here. build can be called again within a test: the recording starts empty and the new
  // application replaces the old.
  void build(const std::string& program) {
    desktop::AppContext context;
    context.config.product_name = "Velmarin";
    context.config.version = "0.1.11";
    context.package.version = {0, 1, 11};
    auto& u = context.config.updater;
    u.endpoints = {server.feed()};
    u.pubkey = server.pubkey_base64();
    u.ca_file = server.ca_file().string();
    u.program = program;
    // 1 << 20 is 1048576 bytes, the 1 MiB named in the refusal of the oversized package, which is
    // padded with 2 << 20.
    u.max_package_bytes = 1 << 20;
    seen = std::make_shared<Recorded>();
    desktop::Builder builder;
    builder.resource_dir(resources)
        .manage(std::make_unique<AppState>(data, resolve_app_data_dir(), std::string(vm::testing::kProgram)))
        .invoke_handler(command_dispatcher)
        .backend([s = seen] { return std::make_unique<RecordingBackend>(s); });
    // Engines of the previous application have to end while its state can still be reached; the
    // next line destroys that application.
    if (app) stop_all_engines(state(), StopWait::UntilExited);
    app = std::make_unique<desktop::App>(std::move(builder.build(std::move(context))).value());
  }

  // EXPECT is used because ASSERT needs a function returning void, so the pid file is read even
  // after a failed start. The command calls the mode sim, while the fixture's pid file is named
  // paper.
  pid_t start_simulation() {
    auto started = call("start_engine", {{"mode", "sim"}});
    EXPECT_TRUE(started.ok) << started.payload;
    return testing::read_pid(file("fixture-paper.pid"));
  }

  std::vector<std::string> progress() {
    std::lock_guard lock(seen->mutex);
    return seen->progress;
  }

  UpdateServer server;
  // Built from root, which belongs to the base class and so exists by now; the constructor body
  // above runs after this initialization and can use tree.
  const fs::path tree = root / "opt/velmarin";
  std::shared_ptr<Recorded> seen;
};

TEST_F(UpdateCommands, RefusedUpdatesLeaveTheEngineRunningAndTheTreeAsItWas) {
  build((tree / "bin/velmarin").string());
  const pid_t engine = start_simulation();
  ASSERT_GT(engine, 0);
  const auto before = snapshot(tree);
  const auto package = server.www() / "velmarin-linux-x86_64.tar.gz";
  fs::create_directories(root / "other");
  // A second key pair, made without a password, whose signatures do not match the public key given
  // to the updater.
  ASSERT_EQ(testing::run_quietly({"minisign", "-G", "-W", "-p", (root / "other/key.pub").string(), "-s",
                                  (root / "other/key.sec").string()}),
            0);

  const std::string refused = "the update package was refused: it holds ";
  struct Case {
    std::string name;
    std::string version;
    PublishOptions publish;
    std::function<void()> then;  // what goes wrong after publishing
    std::string error;
    bool verified;  // the package arrived whole and verified (the separate 100 was sent)
  } cases[] = {
      {"the same version", "0.1.11", {}, nullptr, "there is no update to install", false},
      {"an older version", "0.1.2", {}, nullptr, "there is no update to install", false},
      {"mix and match",
       "0.2.0",
       {.signed_version = "0.1.12"},
       nullptr,
       "the update package is signed as version 0.1.12, not as the offered 0.2.0",
       false},
      {"a bad signature",
       "0.2.0",
       {},
       [&] {
         // Signed by a key the program does not trust.
         ASSERT_EQ(testing::run_quietly({"minisign", "-S", "-s", (root / "other/key.sec").string(), "-m",
                                         package.string(), "-t", "version:0.2.0"}),
                   0);
         auto feed = read_text(server.www() / "latest.json");
         // The 14 characters run from the quote before signature through the quote that opens its
         // value, so at is the value's first character, and the replace stops before the closing
         // quote. The version in the feed and the one in the new signature's comment are both
         // 0.2.0, which leaves the key as the reason to refuse.
         auto at = feed.find("\"signature\": \"") + 14;
         feed.replace(at, feed.find('"', at) - at, base64_encode(read_text(package.string() + ".minisig")));
         write_text(server.www() / "latest.json", feed);
       },
       "the update was signed with another key",
       false},
      {"a tampered tarball",
       "0.2.0",
       {},
       [&] { write_text(package, read_text(package) + "x"); },
       "the update's signature does not match the package",
       false},
      {"a \"../\" member",
       "0.2.0",
       {.evil = "dotdot"},
       nullptr,
       refused + "a path that climbs out with \"..\" (share/velmarin/../../../escape)",
       true},
      {"an absolute member",
       "0.2.0",
       {.evil = "absolute"},
       nullptr,
       refused + "an absolute path (" + server.escape_target().string() + ")",
       true},
      {"a link out",
       "0.2.0",
       {.evil = "link-out"},
       nullptr,
       refused + "a link that points outside the program's folder (share/velmarin/out)",
       true},
      {"a package over the bound",
       "0.2.0",
       {.pad = 2 << 20},
       nullptr,
       "the update package is larger than 1 MiB",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.publish(root / "new", c.version, c.publish));
    if (c.then) c.then();
    seen->progress.clear();
    auto answer = call("install_update");
    EXPECT_FALSE(answer.ok);
    // The exact text shows which check refused. In the mix and match case, for example, the feed
    // offers 0.2.0 but the signature says 0.1.12, so the message must name both.
    EXPECT_EQ(answer.payload, c.error);
    EXPECT_EQ(snapshot(tree), before);
    EXPECT_FALSE(std::filesystem::exists(server.escape_target()));
    EXPECT_TRUE(engine_running(state(), EngineMode::Simulation));
    EXPECT_FALSE(testing::process_gone(engine));
    // The last chunk of a whole download reports 100 too; only a verified
    // package gets the separate 100 after it.
    const auto events = progress();
    const auto hundreds = std::count(events.begin(), events.end(), "100");
    if (c.verified) {
      // These packages are properly signed and are refused for their contents, so the refusal
      // comes after the second 100.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2], "100");
      EXPECT_EQ(events.back(), "100");
    } else {
      // A tampered package may arrive whole and report one 100 with its last chunk; a second would
      // mean that it had passed verification.
      EXPECT_LE(hundreds, 1);
    }
  }
  // Neither a staging folder nor a kept previous tree is left next to the installed one.
  EXPECT_EQ(testing::names_beside_tree(root / "opt"), std::vector<std::string>{"velmarin"});

  // A program that is not an installed copy fails before any download.
  ASSERT_TRUE(server.publish(root / "new", "0.2.0"));
  // This path lies outside the installed tree. A good package is on offer, so the location is the
  // one reason to refuse. build stops the first engine, hence the new one on the next line.
  build((root / "build/velmarin").string());
  const pid_t again = start_simulation();
  seen->progress.clear();
  auto answer = call("install_update");
  EXPECT_EQ(answer.payload,
            "Velmarin is running from a build folder, not from an installed copy, so it cannot update itself");
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(testing::process_gone(again));
}

// A signed package that would plant files outside the program's own places
// is refused while the engine runs on, and the staging beside the tree is
// gone; a package of the program's own files still installs, and leaves a
// tree that the next update can replace.
TEST_F(UpdateCommands, APackageWithFilesOutsideTheProgramsPlacesStopsNothing) {
  build((tree / "bin/velmarin").string());
  const pid_t engine = start_simulation();
  ASSERT_GT(engine, 0);
  const auto before = snapshot(tree);
  for (const char* file : testing::kForeignFiles) {
    SCOPED_TRACE(file);
    // The folder is rebuilt from nothing, so the file planted in the previous round is gone and
    // the refusal can name just this round's file.
    fs::remove_all(root / "hostile");
    make_install_tree(root / "hostile", "hostile");
    write_text(root / "hostile" / file, "planted\n");
    ASSERT_TRUE(server.publish(root / "hostile", "0.2.0"));
    auto answer = call("install_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "the update package was refused: it holds " + std::string(file) +
                                  ", which is not one of Velmarin's own files");
    EXPECT_EQ(snapshot(tree), before);
    EXPECT_EQ(testing::names_beside_tree(root / "opt"), std::vector<std::string>{"velmarin"});
    EXPECT_TRUE(engine_running(state(), EngineMode::Simulation));
    EXPECT_FALSE(testing::process_gone(engine));
  }

  ASSERT_TRUE(server.publish(root / "new", "0.2.0"));
  // The install is dispatched directly: a successful one sends no answer, so the test waits for
  // the request to quit instead. The lambda keeps its own reference to the promise, so an answer
  // that came late would still find it alive.
  auto done = std::make_shared<std::promise<desktop::Answer>>();
  handle().dispatch({"install_update", desktop::Json::object(),
                     desktop::Responder([done](desktop::Answer a) { done->set_value(a); }, "install_update")});
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, testing::kWaitLimit, [&] { return seen->quit; }))
        << "the program never asked to restart after the good package";
  }
  // Quit is requested after the replacement, so the tree can be compared as soon as the wait ends.
  EXPECT_EQ(snapshot(tree), snapshot(root / "new"));
  EXPECT_TRUE(testing::wait_gone(engine, "the simulation engine the install stopped"));
  auto again = desktop::find_install_tree(tree / "bin/velmarin", testing::program_names());
  EXPECT_TRUE(again) << again.error();
}

TEST_F(UpdateCommands, AGoodUpdateReplacesTheTreeStopsTheEngineAndRestarts) {
  build((tree / "bin/velmarin").string());
  const pid_t engine = start_simulation();
  ASSERT_TRUE(server.publish(root / "new", "0.2.0", {.notes = "Faster fills"}));
  auto offered = call("check_update");
  ASSERT_TRUE(offered.ok) << offered.payload;
  // The current version comes from the configuration set in build, the notes from the publish call
  // above.
  EXPECT_EQ(
      offered.payload,
      R"({"version":"0.2.0","current_version":"0.1.11","notes":"Faster fills","date":"2026-12-01 9:05:00.0 +00:00:00"})");

  auto done = std::make_shared<std::promise<desktop::Answer>>();
  // A weak reference does not add to use_count, so the count falls to 1 when done is the one owner
  // left.
  const std::weak_ptr<std::promise<desktop::Answer>> held_by_call = done;
  handle().dispatch({"install_update", desktop::Json::object(),
                     desktop::Responder([done](desktop::Answer a) { done->set_value(a); }, "install_update")});
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, testing::kWaitLimit, [&] { return seen->quit; }))
        << "the program never asked to restart";
  }
  // A successful install never answers: once the command has let go of the
  // call's last copy (only the test holds the promise then), no answer can
  // come any more, and none has.
  ASSERT_TRUE(testing::wait_until(
      "the install to let go of its call", [&] { return held_by_call.use_count() == 1; }, testing::kWaitLimit,
      [&] { return std::to_string(held_by_call.use_count()) + " holders of the promise"; }));
  // A zero wait asks for the state without blocking, and timeout means that no value was set. A
  // dropped promise would be ready with an error instead, but done still holds this one.
  EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a successful install never answers";
  EXPECT_EQ(snapshot(tree), snapshot(root / "new"));
  // The replaced tree is not deleted: it stays beside the new one under the name
  // velmarin.previous.
  EXPECT_EQ(read_text(root / "opt/velmarin.previous/bin/velmarin"), program_script("old"));
  EXPECT_TRUE(testing::wait_gone(engine, "the simulation engine the install stopped"));
  EXPECT_FALSE(engine_running(state(), EngineMode::Simulation));
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "100") << "the last chunk completes the announced size";
  EXPECT_EQ(events.back(), "100");
}

// A second install_update while the first still downloads is refused at
// once, and the first installs the whole tree as if alone.
TEST_F(UpdateCommands, ASecondInstallWhileOneRunsIsRefused) {
  build((tree / "bin/velmarin").string());
  ASSERT_TRUE(server.publish(root / "new", "0.2.0", {.pad = 200000}));
  // The second call must arrive while the first download still runs, which is why the package is
  // padded and delayed. The pad of 200000 stays under the bound of 1048576 set in build.
  write_text(server.www() / "velmarin-linux-x86_64.tar.gz.delay", "0.03");

  auto first = std::make_shared<std::promise<desktop::Answer>>();
  handle().dispatch({"install_update", desktop::Json::object(),
                     desktop::Responder([first](desktop::Answer a) { first->set_value(a); }, "install_update")});
  // The first has taken the install lock once its download reports.
  ASSERT_TRUE(testing::wait_until("the first install's first download progress", [&] { return !progress().empty(); }));
  auto second = call("install_update");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.payload, "another update is already being installed");
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, testing::kWaitLimit, [&] { return seen->quit; }))
        << "the first install never asked to restart";
  }
  // The padding was added by publish and is not in the "new" folder, so it is taken out before
  // comparing; erase returning 1 shows that it was installed.
  auto installed = snapshot(tree);
  EXPECT_EQ(installed.erase("share/velmarin/padding.bin"), 1u);
  EXPECT_EQ(installed, snapshot(root / "new"));
  // One install ran to its end: the new tree and the one it replaced are there, and no staging
  // folder of either call.
  EXPECT_EQ(testing::names_beside_tree(root / "opt"), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
}

}  // namespace
}  // namespace vm
