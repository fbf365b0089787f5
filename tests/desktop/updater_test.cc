// The update facility against a real HTTPS server on 127.0.0.1 (its own
// certificate authority) with packages signed by the real minisign tool.
#include <gtest/gtest.h>

#include "desktop/updater.h"
#include "tests/desktop/update_fixture.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vm::testing::make_install_tree;
using vm::testing::program_names;
using vm::testing::program_script;
using vm::testing::PublishOptions;
using vm::testing::read_text;
using vm::testing::run_quietly;
using vm::testing::snapshot;
using vm::testing::TempDir;
using vm::testing::UpdateServer;
using vm::testing::write_text;

const ChunkCallback ignore_chunks = [](std::size_t, std::optional<std::uint64_t>) {};

// Gives each test a server, an installed tree that plays the running program, and a second tree to
// publish packages from. The installed tree's snapshot is taken before the test body runs;
// comparing with it afterwards proves that a refused or unfinished update changed nothing.
class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    make_install_tree(root, "old");
    make_install_tree(dir / "new", "new");
    before = snapshot(root);
  }

  // Writes the feed by hand (for the release description's own checks).
  void feed(const std::string& json) { write_text(server.www() / "latest.json", json); }

  // Settings that work as they stand, so a test can spoil one of them and know what caused the
  // failure. The running version defaults to 0.1.11, and the published numbers are chosen around
  // it.
  UpdaterOptions options(const std::string& current = "0.1.11") {
    UpdaterOptions o;
    o.settings.endpoints = {server.feed()};
    o.settings.pubkey = server.pubkey_base64();
    o.settings.ca_file = server.ca_file().string();
    o.settings.program = (root / "bin/velmarin").string();
    o.current = *SemVer::parse(current);
    o.product_name = "Velmarin";
    return o;
  }

  // For settings that must be accepted. EXPECT is used because an ASSERT returns without a value,
  // which a function with a result does not allow.
  Updater updater(UpdaterOptions o) {
    auto u = Updater::make(std::move(o));
    EXPECT_TRUE(u) << u.error();
    return std::move(u).value();
  }
  Updater updater() { return updater(options()); }

  UpdateServer server;
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  const fs::path root = dir / "opt/velmarin";
  std::map<std::string, std::string> before;
};

// The outer result says whether the feed could be read and the inner optional whether it offers
// anything, so an up-to-date program is a success with an empty optional, not an error.
TEST_F(UpdateFeed, OffersOnlyNewerVersionsWithNotesAndDate) {
  ASSERT_TRUE(server.publish(dir / "new", "0.1.11"));
  auto same = updater().check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  // Older by number though not by text: 9 is less than 11, while the string 0.1.9 sorts after
  // 0.1.11.
  ASSERT_TRUE(server.publish(dir / "new", "0.1.9"));
  EXPECT_FALSE(*updater().check());

  // The test puts nothing at /p, so the offer has to come from the description alone, without
  // fetching the package.
  feed(R"({"version":"v0.2.0","notes":"Faster fills","pub_date":"2026-12-01T09:05:00.50Z",
           "platforms":{"linux-x86_64":{"url":")" +
       server.base + R"(/p","signature":"c2ln"}}})");
  auto offered = updater().check();
  ASSERT_TRUE(offered && *offered) << (offered ? "none" : offered.error());
  EXPECT_EQ((*offered)->version, "v0.2.0");
  EXPECT_EQ((*offered)->current_version, "0.1.11");
  EXPECT_EQ((*offered)->notes, "Faster fills");
  // The hour loses its leading zero, the fraction .50 its trailing one, and Z becomes a full
  // offset.
  EXPECT_EQ((*offered)->date, "2026-12-01 9:05:00.5 +00:00:00");

  feed(R"({"version":"0.1.12","platforms":{"linux-x86_64":{"url":")" + server.base + R"(/p","signature":"c2ln"}}})");
  auto bare = updater().check();
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_FALSE((*bare)->date);
}

TEST_F(UpdateFeed, DownloadsReportsChunksAndInstallsTheWholeTree) {
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0", {.pad = 300000}));
  auto u = updater();
  auto release = u.check();
  ASSERT_TRUE(release && *release);
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> total;
  int chunks = 0;
  auto bytes = u.download(**release, [&](std::size_t n, std::optional<std::uint64_t> t) {
    seen += n;
    total = t;
    ++chunks;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  const auto size = fs::file_size(server.www() / "velmarin-linux-x86_64.tar.gz");
  EXPECT_EQ(seen, size);
  EXPECT_EQ(total, size);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(server.requests(), "/latest.json Velmarin updater\n/velmarin-linux-x86_64.tar.gz Velmarin updater\n")
      << "the feed and the package are asked for in the program's own name";
  auto lock = InstallLock::take({root, program_names()});
  ASSERT_TRUE(lock) << lock.error();
  auto staged = u.stage(*lock, std::move(bytes).value(), **release);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(snapshot(root), before) << "staging leaves the installed tree alone";
  ASSERT_TRUE(u.install(*staged));
  EXPECT_EQ(read_text(root / "bin/velmarin"), program_script("new"));
  EXPECT_EQ(snapshot(dir / "opt/velmarin.previous"), before);

  // No length announced: every chunk reports no total.
  auto text = read_text(server.www() / "latest.json");
  // Only the address changes: the 7 characters of .tar.gz are replaced by themselves and a query.
  // The package's bytes stay the same, so its signature still holds.
  write_text(server.www() / "latest.json", text.replace(text.find(".tar.gz"), 7, ".tar.gz?nolength"));
  // u still compares with the 0.1.11 it was made with, so it offers 0.2.0 again although the tree
  // now holds it.
  auto again = u.check();
  ASSERT_TRUE(again && *again);
  bool any_total = false;
  ASSERT_TRUE(u.download(**again, [&](std::size_t, std::optional<std::uint64_t> t) { any_total |= bool(t); }));
  EXPECT_FALSE(any_total);
}

TEST_F(UpdateFeed, OnlyTheVersionTheSignatureVouchesForInstalls) {
  fs::create_directories(dir / "other");
  // A second key pair for the foreign signature further down; -W leaves the secret key without a
  // password, so minisign does not stop to ask for one.
  ASSERT_EQ(run_quietly({"minisign", "-G", "-W", "-p", (dir / "other/key.pub").string(), "-s",
                         (dir / "other/key.sec").string()}),
            0);
  struct Case {
    std::string name;
    std::string feed_version;
    PublishOptions publish;
    std::string error;  // empty: downloads
  } cases[] = {
      {"signed for the offered version", "0.2.0", {}, ""},
      {"a leading v in the feed", "v0.2.0", {.signed_version = "0.2.0"}, ""},
      {"mix and match: an older release's package under a newer number",
       "0.2.0",
       {.signed_version = "0.1.12"},
       "the update package is signed as version 0.1.12, not as the offered 0.2.0"},
      {"rollback: the running version's package",
       "0.2.0",
       {.signed_version = "0.1.11"},
       "the update package is signed as version 0.1.11, not as the offered 0.2.0"},
      {"a signature that names no version",
       "0.2.0",
       {.signed_version = "none"},
       "the update's signature names no version, so the package cannot be trusted"},
      {"a signed version that is not a version",
       "0.2.0",
       {.signed_version = "latest"},
       "the update's signature names no version, so the package cannot be trusted"},
  };
  // Each feed version is above 0.1.11, so check() offers the release in every case and it is
  // download() that compares the signed version. Being newer than the running one is not enough:
  // 0.1.12 beats 0.1.11 but is refused because 0.2.0 was offered. A leading v makes no difference,
  // so v0.2.0 matches a signed 0.2.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.publish(dir / "new", c.feed_version, c.publish));
    auto u = updater();
    auto release = u.check();
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
    auto bytes = u.download(**release, ignore_chunks);
    if (c.error.empty()) {
      EXPECT_TRUE(bytes) << bytes.error();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.error);
    }
  }

  // The running version is newer than the signed one even though the feed
  // said otherwise: nothing older than what runs is ever installed.
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0"));
  auto o = options("0.1.11");
  auto u = updater(o);
  auto release = u.check();
  ASSERT_TRUE(release && *release);
  // The release was offered to 0.1.11 and is then downloaded by an updater that runs 0.2.0, so
  // download() has to compare with the running version itself. Equal counts as not newer.
  UpdaterOptions newer = o;
  newer.current = *SemVer::parse("0.2.0");
  auto late = updater(newer).download(**release, ignore_chunks);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the update package is version 0.2.0, which is not newer than the running 0.2.0");

  // A tampered package, and one signed by another key.
  const auto package = server.www() / "velmarin-linux-x86_64.tar.gz";
  auto bytes = read_text(package);
  write_text(package, bytes + "!");
  auto tampered = u.download(**release, ignore_chunks);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "the update's signature does not match the package");
  // The good bytes go back before the other key signs them, and the trusted comment names the
  // offered version, so the key is the only thing left to object to.
  write_text(package, bytes);
  ASSERT_EQ(run_quietly({"minisign", "-S", "-s", (dir / "other/key.sec").string(), "-m", package.string(), "-x",
                         (dir / "other.minisig").string(), "-t", "version:0.2.0"}),
            0);
  Release foreign = **release;
  foreign.signature = read_text(dir / "other.minisig");
  auto other_key = u.download(foreign, ignore_chunks);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "the update was signed with another key");
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(UpdateFeed, APackageOverTheBoundIsRefusedWhileItDownloads) {
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0", {.pad = 3 << 20}));
  auto o = options();
  o.settings.max_package_bytes = 1 << 20;
  auto u = updater(o);
  auto release = u.check();
  ASSERT_TRUE(release && *release);
  // Announced: refused before a byte arrives.
  std::uint64_t seen = 0;
  auto announced = u.download(**release, [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; });
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), "the update package is larger than 1 MiB");
  EXPECT_EQ(seen, 0u);
  // Not announced: refused once the bound is passed, not at the end.
  Release unannounced = **release;
  // The query makes the server leave out the length, so the bound can be applied only to what has
  // arrived.
  unannounced.url += "?nolength";
  seen = 0;
  auto streamed = u.download(unannounced, [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "the update package is larger than 1 MiB");
  // A chunk that would pass the bound is not reported: progress may reach 1048576 bytes but not go
  // beyond.
  EXPECT_LE(seen, 1u << 20);
  EXPECT_EQ(snapshot(root), before);
}

// An answer that is not a success carries an error page (the fixture's is
// 256 KiB); only a success's body is the package, so the page is neither
// progress nor counted against the bound, and the status is the error.
TEST_F(UpdateFeed, AnErrorAnswerShowsNoProgressAndIsNotCountedAsThePackage) {
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0"));
  const auto package = server.www() / "velmarin-linux-x86_64.tar.gz";
  const std::string url = server.base + "/velmarin-linux-x86_64.tar.gz";
  // The bounds lie on either side of the 256 KiB error page: 200 << 20 is 200 MiB and 64 << 10 is
  // 64 KiB. Under the small one, a page counted as the package would give the size error in place
  // of the HTTP status.
  struct Case {
    std::string name;
    std::optional<std::string> status;  // none: the package is missing
    std::uint64_t bound;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, 200 << 20, url + " answered HTTP 404"},
      {"missing, under a bound smaller than its error page", std::nullopt, 64 << 10, url + " answered HTTP 404"},
      {"a server error", "500", 200 << 20, url + " answered HTTP 500"},
      {"forbidden, under a small bound", "403", 64 << 10, url + " answered HTTP 403"},
  };
  const auto bytes = read_text(package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.settings.max_package_bytes = c.bound;
    auto u = updater(o);
    auto release = u.check();
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
    if (c.status) write_text(fs::path(package.string() + ".status"), *c.status);
    else fs::remove(package);
    std::uint64_t seen = 0;
    int events = 0;
    auto outcome = u.download(**release, [&](std::size_t n, std::optional<std::uint64_t>) {
      seen += n;
      ++events;
    });
    // Put back before the assertions, which leave the test when they fail, and for the next case,
    // since the release is published only once. Where no .status file was written, the removal
    // does nothing.
    fs::remove(package.string() + ".status");
    write_text(package, bytes);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(events, 0) << seen << " bytes of the error page shown as progress";
  }
  EXPECT_EQ(snapshot(root), before);
}

// A feed or package that trickles ends at its time limit or its low-speed
// limit, with one sentence (the limits shortened so the test stays quick).
TEST_F(UpdateFeed, AFeedOrPackageThatTricklesIsGivenUp) {
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0", {.pad = 64 << 10}));
  const auto feed = server.www() / "latest.json";
  const auto package = server.www() / "velmarin-linux-x86_64.tar.gz";
  // Each case proves one limit of 2 seconds; the others are the test's own
  // bounds, which must not fire however busy the machine (the package's is
  // longer still: at 200 bytes a second its 64 KiB take minutes).
  const std::chrono::seconds wait = vm::testing::kWaitLimitSeconds;
  // The rates are chosen to hit one limit each. At 4096 bytes a second the 64 KiB need about 16
  // seconds, past the 2 second limit but above the low speed of 1024; 200 bytes a second is below
  // it.
  struct Case {
    std::string name;
    fs::path trickling;
    std::string bytes_a_second;
    std::chrono::seconds feed_limit, package_limit, low_speed_time;
    std::string error;
  } cases[] = {
      {"a feed at 2 bytes a second", feed, "2", std::chrono::seconds(2), 5 * wait, wait,
       "the release description at " + server.feed() + " did not arrive within 2 seconds"},
      {"a package past its time limit", package, "4096", wait, std::chrono::seconds(2), wait,
       "the update package did not arrive within 2 seconds"},
      {"a package under the low speed", package, "200", wait, 5 * wait, std::chrono::seconds(2),
       "the update package arrived too slowly (less than 1024 bytes a second for 2 seconds)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.settings.feed_time_limit = c.feed_limit;
    o.settings.package_time_limit = c.package_limit;
    o.settings.low_speed_time = c.low_speed_time;
    auto u = updater(o);
    // Starts as a failure and is replaced in both branches, which bring the results of a check and
    // a download to one type.
    vm::Result<std::string> outcome = vm::fail("");
    if (c.trickling == feed) {
      write_text(fs::path(feed.string() + ".trickle"), c.bytes_a_second);
      auto offered = u.check();
      outcome = offered ? vm::Result<std::string>(std::string("offered")) : std::move(offered).take_error();
      fs::remove(feed.string() + ".trickle");
    } else {
      auto release = u.check();
      ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
      write_text(fs::path(package.string() + ".trickle"), c.bytes_a_second);
      outcome = u.download(**release, ignore_chunks);
      fs::remove(package.string() + ".trickle");
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(UpdateFeed, AProgramThatIsNotAnInstalledTreeIsNoTarget) {
  auto o = options();
  // The program lies in build, not in a tree's bin folder. Making the updater still succeeds; it
  // is the question for the install target that is refused.
  o.settings.program = (dir / "build/velmarin").string();
  write_text(dir / "build/velmarin", "x");
  auto target = updater(o).install_target();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(),
            "Velmarin is running from a build folder, not from an installed copy, so it cannot update itself");
  auto here = updater().install_target();
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->root, root);
}

// What scripts/release.sh makes installs through the facility: the release
// of the program built here, offered to an older version of itself.
TEST_F(UpdateFeed, AReleaseMadeByTheReleaseScriptInstalls) {
  const std::string build = VELMARIN_BUILD_DIR;
  const auto out = dir / "dist";
  // The script signs with the key whose public half the updater was given and writes straight into
  // the folder the server serves, so its output is used exactly as it leaves the script.
  ASSERT_EQ(run_quietly({"bash", vm::testing::source_dir() + "/scripts/release.sh", "--key",
                         (server.dir / "key.sec").string(), "--feed", server.feed(), "--notes", "Test release", "--out",
                         server.www().string(), "--build-dir", build, "--skip-build"}),
            0);
  // The release carries the built program's own version, which would not be offered to 0.1.11, so
  // the updater claims to be 0.1.10. The expected number below is written out and has to follow
  // the program's version.
  auto u = updater(options("0.1.10"));
  auto release = u.check();
  ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
  EXPECT_EQ((*release)->version, "0.1.11");
  EXPECT_EQ((*release)->notes, "Test release");
  EXPECT_TRUE((*release)->date);
  auto bytes = u.download(**release, ignore_chunks);
  ASSERT_TRUE(bytes) << bytes.error();
  auto lock = InstallLock::take({root, program_names()});
  ASSERT_TRUE(lock) << lock.error();
  auto staged = u.stage(*lock, std::move(bytes).value(), **release);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(u.install(*staged));
  EXPECT_EQ(read_text(root / "bin/velmarin"), read_text(fs::path(build) / "velmarin"));
  EXPECT_TRUE(fs::is_regular_file(root / "share/velmarin/resources/server/install.sh"));
  EXPECT_TRUE(fs::is_regular_file(root / "share/velmarin/resources/server/webui/index.html"));
  // The desktop finds the program's entry and icons in the package, and the
  // tree they came in can be updated again.
  EXPECT_TRUE(fs::is_regular_file(root / "share/applications/velmarin.desktop"));
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(root / "share/icons/hicolor" / size / "apps/velmarin.png")) << size;
  auto again = updater().install_target();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->root, root);
}

// A failed request, a malformed feed and an unknown certificate are errors of check(); a plain
// http endpoint or a bad key is refused earlier, when the updater is made, before there is any
// request.
TEST_F(UpdateFeed, FailuresAreOneSentence) {
  ASSERT_TRUE(server.publish(dir / "new", "0.2.0"));
  write_text(server.www() / "latest.json.status", "503");
  auto down = updater().check();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("HTTP 503"), std::string::npos);
  fs::remove(server.www() / "latest.json.status");

  feed("{\"version\":\"0.2.0\"} trailing");
  EXPECT_FALSE(updater().check());

  // A certificate nobody vouches for is refused.
  auto o = options();
  o.settings.ca_file.reset();
  auto untrusted = updater(o).check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("couldn't reach"), std::string::npos);

  o.settings.endpoints = {"http://127.0.0.1/latest.json"};
  EXPECT_FALSE(Updater::make(o));
  o.settings.endpoints = {server.feed()};
  o.settings.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(Updater::make(o));
}

// The moment is rewritten, not converted: hour and offset stay in the written zone. The hour drops
// a leading zero, a missing fraction becomes .0, trailing zeros go (.100 becomes .1), and up to
// nine digits are kept. A second of 60 passes at 23:59:60Z. 2000 has a 29 February because it
// divides by 400.
TEST(ReleaseDate, Formats) {
  EXPECT_EQ(format_release_date("2026-12-01T09:05:00Z"), "2026-12-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(format_release_date("2026-12-01T19:05:07.123456789+02:30"), "2026-12-01 19:05:07.123456789 +02:30:00");
  EXPECT_EQ(format_release_date("2026-12-01T00:00:00.100-05:00"), "2026-12-01 0:00:00.1 -05:00:00");
  EXPECT_EQ(format_release_date("2028-02-29T23:59:60Z"), "2028-02-29 23:59:60.0 +00:00:00");
  EXPECT_EQ(format_release_date("2000-02-29T00:00:00+23:59"), "2000-02-29 0:00:00.0 +23:59:00");
  // The first five have the wrong shape, the last of them by a tenth fraction digit. The others
  // break a range, among them 29 February in 1900 (divisible by 100 but not by 400), a second of
  // 60 at 09:05, and offset hours over 23 or minutes over 59.
  for (const char* bad :
       {"2026-12-01", "2026-12-01T09:05Z", "2026-12-01T09:05:00", "yesterday", "2026-12-01T09:05:00.1234567890Z",
        // Digits in the right places that name no moment.
        "2026-13-45T99:99:99Z", "2026-00-10T09:05:00Z", "2026-12-00T09:05:00Z", "2026-04-31T09:05:00Z",
        "2026-02-29T09:05:00Z", "1900-02-29T09:05:00Z", "2026-12-01T24:00:00Z", "2026-12-01T09:60:00Z",
        "2026-12-01T09:05:60Z", "2026-12-01T09:05:00+24:00", "2026-12-01T09:05:00-05:60"})
    EXPECT_FALSE(format_release_date(bad)) << bad;
}

TEST(TrustedComment, Words) {
  EXPECT_EQ(trusted_comment_word("timestamp:1 version:1.4.0 file:x.tar.gz", "version"), "1.4.0");
  EXPECT_EQ(trusted_comment_word("version:1.4.0", "version"), "1.4.0");
  // Refused are a missing key, an empty value (also when a space follows the colon), a key that is
  // only the end of a longer word, and a key given twice, which would leave open which version
  // counts.
  for (const char* none :
       {"timestamp:1 file:x", "version: 1.4.0", "version:", "myversion:1.4.0", "version:1.4.0 version:1.5.0", ""})
    EXPECT_FALSE(trusted_comment_word(none, "version")) << none;
}

}  // namespace
}  // namespace desktop
