// The installer's HTTPS front as a server runs it: the sshd fixture with
// running services (the reference engine as both bots, the real caddy with
// the installer's Caddyfile, reloaded as Debian's unit reloads it), in a
// network namespace of this test's own (private_network.sh), so caddy has
// ports 443 and 80. The page is the build's own, loaded in headless
// Chromium the way a phone opens the phone link.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/captured_run.h"
#include "server/server_install.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"
#include "tests/support/server_access.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ServedPage : public testing::ServerTest {
 protected:
  // curl's --max-time: the shared deadline, in seconds.
  static inline const std::string kCurlLimit = std::to_string(testing::kWaitLimitSeconds.count());

  static void SetUpTestSuite() {
    if (std::getenv("VELMARIN_NO_PRIVATE_NETWORK") || !testing::SshServer::unavailable_reason().empty()) return;
    // Outside /tmp, /home and /root, which the fixture's namespace replaces.
    std::string tmpl = "/var/tmp/velmarin-caddy-XXXXXX";
    storage_ = ::mkdtemp(tmpl.data());
    server_ = new testing::SshServer(testing::RunningServices{.caddy_storage = storage_});
    if (!server_->start()) {
      ADD_FAILURE() << "sshd did not start:\n" << server_->log();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    if (!storage_.empty()) fs::remove_all(storage_, ec);
  }
  void SetUp() override {
    if (const char* why = std::getenv("VELMARIN_NO_PRIVATE_NETWORK")) GTEST_SKIP() << why;
    ServerTest::SetUp();
  }

  // The build's resource folder "server": the installer, the reference
  // engine and the page with its QR encoder.
  static fs::path build_resources() { return fs::path(std::getenv("VELMARIN_BUILD_DIR")) / "resources/server"; }

  // A program run here to its end: its exit code and output. The page's
  // helper makes several waits in a row, each up to the shared deadline.
  static CapturedRun run(std::vector<std::string> argv) {
    SpawnOptions options;
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
    Result<CapturedRun> ran = run_captured(std::move(options), {.time_limit = 3 * testing::kWaitLimit});
    EXPECT_TRUE(ran) << argv.front() << ": " << ran.error();
    return ran ? *ran : CapturedRun{.exit_code = -1, .out = "", .err = "", .timed_out = false};
  }

  // curl as an account with no rights on the server, as any other user there.
  static CapturedRun curl_as_nobody(std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "curl",    "-sS",           "--max-time",    kCurlLimit};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::string log() { return read_text(install_log_path(testing::server_folder_of(data_dir))); }

  static inline fs::path storage_;
};

// A server whose caddy already serves a site of the user's: the install
// stops before it changes anything, and the site stays online. (First, as
// the next test leaves caddy and the bots running for the suite's end.)
TEST_F(ServedPage, ASiteTheServerAlreadyServesStaysOnline) {
  const fs::path caddyfile = server().sysroot() / "etc/caddy/Caddyfile";
  const std::string blog = "{\n\tadmin off\n}\nhttp://127.0.0.1:8099 {\n\trespond \"the user's blog\"\n}\n";
  write_text(caddyfile, blog);
  ASSERT_TRUE(run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()),
                         "systemctl start caddy", testing::kTestCommand));
  // Stopped however the test ends: the next test's fresh state forgets it.
  struct StopCaddy {
    fs::path data_dir;
    std::string address;
    ~StopCaddy() {
      (void)run_remote(testing::server_folder_of(data_dir), testing::parsed_address(address), "systemctl stop caddy",
                       testing::kTestCommand);
    }
  } stop_caddy{data_dir, server().address()};
  auto blog_answers = [&] {
    CapturedRun got = run({"curl", "-sS", "--max-time", kCurlLimit, "http://127.0.0.1:8099/"});
    return got.out == "the user's blog";
  };
  ASSERT_TRUE(blog_answers());

  Result<ServerInfo> refused =
      run_server_install(command_deps(build_resources()), parse_server_address(server().address()), BringAccounts::No);
  ASSERT_FALSE(refused) << log();
  EXPECT_EQ(refused.error().rfind("/home/.fixture/sysroot/etc/caddy/Caddyfile is a web configuration the installer "
                                  "didn't write",
                                  0),
            0u)
      << refused.error();
  EXPECT_EQ(read_text(caddyfile), blog);
  EXPECT_TRUE(blog_answers()) << "the user's site is still served";
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
}

TEST_F(ServedPage, CaddysAdminIsClosedAndThePageIsServedUnframeable) {
  ASSERT_TRUE(fs::exists(build_resources() / "webui/js/vendor/qrcode.js")) << build_resources();
  Result<ServerInfo> installed =
      run_server_install(command_deps(build_resources()), parse_server_address(server().address()), BringAccounts::No);
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();

  // Nobody on the server reaches caddy's admin endpoint: not to read the
  // configuration, not to load another.
  auto admin_is_closed = [&] {
    CapturedRun read = curl_as_nobody({"http://127.0.0.1:2019/config/"});
    EXPECT_NE(read.exit_code, 0) << read.out;
    CapturedRun load = curl_as_nobody(
        {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}", "http://127.0.0.1:2019/load"});
    EXPECT_NE(load.exit_code, 0) << load.out;
    EXPECT_EQ(read.out + load.out, "");
  };
  admin_is_closed();

  // Both pages carry the framing protection and their policy; the bots' API
  // answers behind the same front.
  for (const char* page : {"/live/ui/", "/paper/ui/", "/live/ui/js/app.js"}) {
    SCOPED_TRACE(page);
    CapturedRun got = run({"curl", "-sS", "-k", "--http1.1", "--max-time", kCurlLimit, "-D", "-", "-o", "/dev/null",
                           std::string("https://127.0.0.1") + page});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find(" 200"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("X-Frame-Options: DENY\r\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' "
                           "'unsafe-inline'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action "
                           "'none'; frame-ancestors 'none'\r\n"),
              std::string::npos)
        << got.out;
  }

  // The page works under its policy, as a phone opens the link, and another
  // site cannot frame it.
  const std::string link = "https://127.0.0.1/live/ui/#token=" + installed->token;
  CapturedRun browser =
      run({"node", (fs::path(std::getenv("VELMARIN_SOURCE_DIR")) / "tests/server/served_page.mjs").string(), link});
  ASSERT_EQ(browser.exit_code, 0) << browser.err;
  const nlohmann::json seen = nlohmann::json::parse(browser.out);
  EXPECT_TRUE(seen["connected"].get<bool>()) << browser.out;
  EXPECT_EQ(seen["violations"], nlohmann::json::array()) << browser.out;
  EXPECT_EQ(seen["errors"], nlohmann::json::array()) << browser.out;
  EXPECT_FALSE(seen["framed"].get<bool>()) << browser.out;

  // Caddy runs another configuration now (as after a hand edit of the
  // installer's file, with its admin endpoint on); an update of the server's
  // program puts the installer's back in force.
  const fs::path caddyfile = server().sysroot() / "etc/caddy/Caddyfile";
  write_text(caddyfile,
             "# Written by the Torvessan installer; running it again rewrites this file.\n{\n\tskip_install_trust\n}\n"
             "https://127.0.0.1 {\n\ttls internal\n\trespond \"stale\"\n}\n");
  ASSERT_TRUE(run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()),
                         "systemctl restart caddy", testing::kTestCommand));
  CapturedRun stale = run({"curl", "-sS", "-k", "--max-time", kCurlLimit, "https://127.0.0.1/live/ui/"});
  ASSERT_EQ(stale.out, "stale") << stale.err;

  Result<ServerInfo> updated =
      run_server_install(command_deps(build_resources()), parse_server_address(server().address()), BringAccounts::No);
  ASSERT_TRUE(updated) << updated.error() << "\n" << log();
  EXPECT_EQ(updated->token, installed->token);
  CapturedRun fresh =
      run({"curl", "-sS", "-k", "--http1.1", "--max-time", kCurlLimit, "-D", "-", "https://127.0.0.1/live/ui/"});
  EXPECT_NE(fresh.out.find("X-Frame-Options: DENY\r\n"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("js/app.js"), std::string::npos) << fresh.out;
  admin_is_closed();
}

}  // namespace
}  // namespace vm
