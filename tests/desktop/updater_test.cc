// The update facility against a real HTTPS server on 127.0.0.1 (its own
// certificate authority) with packages signed by the real minisign tool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/updater.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "tests/support/temp_env.h"

namespace desktop {
namespace {

using vm::testing::read_text;
using vm::testing::TempDir;
using vm::testing::write_text;

int run(const std::vector<std::string>& argv) {
  auto child = vm::spawn_process({.program = argv[0],
                                  .args = {argv.begin() + 1, argv.end()},
                                  .in = vm::Stdio::null(),
                                  .out = vm::Stdio::null(),
                                  .err = vm::Stdio::null()});
  return child ? child->wait() : -1;
}

class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = dir.path();
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (d / "key.pub").string(), "-s", (d / "key.sec").string()}), 0);
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", (d / "tls.key").string(), "-out", (d / "tls.crt").string(), "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
    std::filesystem::create_directories(d / "www");
    const char* src = std::getenv("VELMARIN_SOURCE_DIR");
    ASSERT_TRUE(src);
    auto server = vm::spawn_process(
        {.program = "python3",
         .args = {std::string(src) + "/tests/desktop/https_fixture.py", (d / "www").string(), (d / "tls.crt").string(),
                  (d / "tls.key").string(), (d / "port").string()},
         .in = vm::Stdio::null()});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(server).value());
    for (int i = 0; i < 200 && !std::filesystem::exists(d / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    base = "https://127.0.0.1:" + read_text(d / "port");
  }
  void TearDown() override {
    if (server_) {
      server_->kill();
      server_->wait();
    }
  }

  // Publishes `package` as version `version`, signed by our key (or `sign_with`).
  void publish(const std::string& version, const std::string& package, const std::string& extra = "",
               const std::string& url_suffix = "") {
    const auto d = dir.path();
    write_text(d / "www/pkg.bin", package);
    ASSERT_EQ(run({"minisign", "-S", "-s", (d / "key.sec").string(), "-m", (d / "www/pkg.bin").string()}), 0);
    const std::string sig = vm::base64_encode(read_text(d / "www/pkg.bin.minisig"));
    write_text(d / "www/latest.json", "{\"version\":\"" + version + "\"" + extra +
                                          ",\"platforms\":{\"linux-x86_64\":{\"url\":\"" + base + "/pkg.bin" +
                                          url_suffix + "\",\"signature\":\"" + sig + "\"}}}");
  }

  Updater updater(const std::string& feed_path = "/latest.json") {
    UpdaterOptions o;
    o.settings.endpoints = {base + feed_path};
    o.settings.pubkey = vm::base64_encode(read_text(dir / "key.pub"));
    o.current = *SemVer::parse("0.1.11");
    o.ca_file = dir / "tls.crt";
    o.install_path = dir / "velmarin";
    auto u = Updater::make(o);
    EXPECT_TRUE(u) << u.error();
    return std::move(u).value();
  }

  TempDir dir;
  std::string base;
  std::optional<vm::Child> server_;
};

TEST_F(UpdateFeed, OffersOnlyNewerVersionsWithNotesAndDate) {
  publish("0.1.11", "same");
  auto same = updater().check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);

  publish("v0.2.0", "new", ",\"notes\":\"Faster fills\",\"pub_date\":\"2026-12-01T09:05:00.50Z\"");
  auto offered = updater().check();
  ASSERT_TRUE(offered && *offered) << (offered ? "none" : offered.error());
  EXPECT_EQ((*offered)->version, "v0.2.0");
  EXPECT_EQ((*offered)->current_version, "0.1.11");
  EXPECT_EQ((*offered)->notes, "Faster fills");
  EXPECT_EQ((*offered)->date, "2026-12-01 9:05:00.5 +00:00:00");

  publish("0.1.12", "new");
  auto bare = updater().check();
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_FALSE((*bare)->date);
}

TEST_F(UpdateFeed, DownloadReportsChunksAndInstallsOnlyVerifiedPackages) {
  const std::string package(300000, 'x');
  publish("0.2.0", package);
  auto u = updater();
  auto release = u.check();
  ASSERT_TRUE(release && *release);
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> total;
  auto bytes = u.download(**release, [&](std::size_t n, std::optional<std::uint64_t> t) {
    seen += n;
    total = t;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(seen, package.size());
  EXPECT_EQ(total, package.size());
  ASSERT_TRUE(u.install(std::move(bytes).value()));
  EXPECT_EQ(read_text(dir / "velmarin"), package);

  // No length announced: every chunk reports no total.
  publish("0.2.0", package, "", "?nolength");
  auto again = u.check();
  bool any_total = false;
  ASSERT_TRUE(u.download(**again, [&](std::size_t, std::optional<std::uint64_t> t) { any_total |= bool(t); }));
  EXPECT_FALSE(any_total);

  // The package changed after signing: refused, nothing installed.
  write_text(dir / "velmarin", "old");
  write_text(dir / "www/pkg.bin", package + "!");
  auto tampered = u.download(**release, [](std::size_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().find("signature"), std::string::npos) << tampered.error();
  EXPECT_EQ(read_text(dir / "velmarin"), "old");
}

TEST_F(UpdateFeed, FailuresAreOneSentence) {
  publish("0.2.0", "p");
  write_text(dir / "www/latest.json.status", "503");
  auto down = updater().check();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("HTTP 503"), std::string::npos);
  std::filesystem::remove(dir / "www/latest.json.status");

  write_text(dir / "www/latest.json", "{\"version\":\"0.2.0\"} trailing");
  EXPECT_FALSE(updater().check());

  // A certificate nobody vouches for is refused.
  UpdaterOptions o;
  o.settings.endpoints = {base + "/latest.json"};
  o.settings.pubkey = vm::base64_encode(read_text(dir / "key.pub"));
  auto untrusted = Updater::make(o)->check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("couldn't reach"), std::string::npos);

  o.settings.endpoints = {"http://127.0.0.1/latest.json"};
  EXPECT_FALSE(Updater::make(o));
  o.settings.endpoints = {base + "/latest.json"};
  o.settings.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(Updater::make(o));
}

TEST(ReleaseDate, Formats) {
  EXPECT_EQ(format_release_date("2026-12-01T09:05:00Z"), "2026-12-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(format_release_date("2026-12-01T19:05:07.123456789+02:30"), "2026-12-01 19:05:07.123456789 +02:30:00");
  EXPECT_EQ(format_release_date("2026-12-01T00:00:00.100-05:00"), "2026-12-01 0:00:00.1 -05:00:00");
  for (const char* bad : {"2026-12-01", "2026-12-01T09:05Z", "2026-12-01T09:05:00", "yesterday",
                          "2026-12-01T09:05:00.1234567890Z"})
    EXPECT_FALSE(format_release_date(bad)) << bad;
}

}  // namespace
}  // namespace desktop
