// The app's key and one remote command over a real ssh connection.
#include <fstream>
#include <map>
#include <sstream>

#include "platform/captured_run.h"
#include "server/ssh_key.h"
#include "server/ssh_transport.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

TEST(SshKey, MadeOnceThenReusedAndRemadeWhenHalfIsMissing) {
  testing::TempDir dir;
  Result<std::string> first = setup_ssh_key(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_TRUE(first->ends_with(" torvessan-app"));
  const fs::path key = dir / "server/id_ed25519";
  auto made = fs::last_write_time(key);
  Result<std::string> again = setup_ssh_key(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(key), made);

  fs::remove(key);
  Result<std::string> remade = setup_ssh_key(dir.path());
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_NE(*remade, *first);
  EXPECT_TRUE(fs::exists(key));
}

TEST(SshKey, AnUnreadablePublicKeyAnswersTheSystemsReason) {
  testing::TempDir dir;
  ASSERT_TRUE(setup_ssh_key(dir.path()));
  const fs::path pub = dir / "server/id_ed25519.pub";
  testing::write_text(dir / "elsewhere.pub", testing::read_text(pub));
  fs::remove(pub);
  fs::create_symlink(dir / "elsewhere.pub", pub);
  Result<std::string> linked = setup_ssh_key(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "couldn't read the public key: Too many levels of symbolic links (os error 40)");

  // Whatever stands at the key's place, the sentence carries the system's words.
  struct Case {
    const char* what;
    void (*plant)(const fs::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"an oversize file", [](const fs::path& p) { testing::write_text(p, std::string(70 * 1024, 'k')); },
       "File too large (os error 27)"},
      {"bytes that are not UTF-8", [](const fs::path& p) { testing::write_text(p, "ssh-ed25519 \xff\xfe key"); },
       "Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(pub);
    c.plant(pub);
    Result<std::string> got = setup_ssh_key(dir.path());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), std::string("couldn't read the public key: ") + c.reason) << c.what;
  }
}

TEST_F(ServerTest, RemoteCommandsFollowTheFailureConvention) {
  struct Case {
    const char* command;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"printf 'a\\nb\\n'", true, "a\nb\n"},
      {"echo 'ERROR: first'; echo 'ERROR: second'; echo tail; exit 1", false, "second"},
      {"echo 'ERROR: x'; exit 0", true, "ERROR: x\n"},
      {"echo 'ERROR: '; exit 2", false, ""},
      {"exit 3", false, "The server connection dropped."},
      {"echo oops >&2; exit 2", false, "The server said: oops"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = run_remote(data_dir, server().address(), c.command, testing::kTestCommand);
    ASSERT_EQ(got.ok(), c.ok) << c.command << ": " << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.answer) << c.command;
  }
  // The typed address is parsed on every call; its message comes back as is.
  Result<std::string> bad = run_remote(data_dir, "-oProxyCommand=sh", "true", testing::kTestCommand);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'-oProxyCommand=sh' doesn't look like a server address");
}

TEST_F(ServerTest, ARemoteCommandThatHangsIsAnsweredAtItsLimit) {
  // It writes on, so it ends on the server once ssh is gone.
  Result<std::string> hung = run_remote(data_dir, server().address(), "while printf . >&2; do /bin/sleep 0.2; done",
                                        {.what = "the test's command", .limit = std::chrono::seconds(2)});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(),
            "The server didn't answer in time: the test's command took longer than 2 seconds, so this app stopped "
            "waiting.");
  // A command that ends in time is not touched by the limit.
  Result<std::string> quick = run_remote(data_dir, server().address(), "echo done",
                                         {.what = "the test's command", .limit = std::chrono::minutes(5)});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(*quick, "done\n");
}

TEST_F(ServerTest, ADataFolderWithABlankOrAPercentKeepsItsOwnKeyAndKnownHosts) {
  // "%d" would be ssh's token for the home folder, "%%" its own escape.
  const fs::path odd = home / "My %d 100%% Data";
  Result<std::string> key = setup_ssh_key(odd);
  ASSERT_TRUE(key) << key.error();
  server().authorize(*key);
  Result<std::string> ran = run_remote(odd, server().address(), "echo ok", testing::kTestCommand);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, "ok\n");
  EXPECT_TRUE(fs::exists(odd / "server/known_hosts"));
  EXPECT_FALSE(fs::exists(home / "My"));
}

// ssh itself, asked how it reads the app's call ("ssh -G" prints the
// settings it would use and connects nowhere), takes the app's key, known
// hosts, login, port and options, whatever the data folder is called.
TEST(SshCommand, SshReadsTheCallAsTheAppMeansIt) {
  testing::TempDir parent;
  // ssh's tokens, quotes, a backslash, a tab and two blanks in a row: a
  // path split at white space would come back joined by single blanks.
  for (const char* folder : {"plain", "My %d 100%% Data", "quote\" and back\\slash", "tab\there", "two  blanks"}) {
    const fs::path data_dir = parent / folder;
    // ssh drops an "-i" key that isn't there; the app names its key once it has made it.
    fs::create_directories(data_dir / "server");
    testing::write_text(data_dir / "server/id_ed25519", "a key\n");
    Result<SpawnOptions> call = ssh_command(data_dir, "ssh://deploy@203.0.113.7:0022/");
    ASSERT_TRUE(call) << call.error();
    call->args.insert(call->args.begin(), "-G");
    Result<CapturedRun> run = run_captured(std::move(*call), {.time_limit = std::chrono::minutes(2)});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << folder << ": " << run->err;
    std::map<std::string, std::vector<std::string>> settings;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) settings[line.substr(0, blank)].push_back(line.substr(blank + 1));
    }
    using Values = std::vector<std::string>;
    const std::pair<const char*, Values> expected[] = {
        {"user", {"deploy"}},
        {"hostname", {"203.0.113.7"}},
        {"port", {"22"}},
        {"userknownhostsfile", {(data_dir / "server/known_hosts").string()}},
        {"identitiesonly", {"yes"}},
        {"batchmode", {"yes"}},
        {"stricthostkeychecking", {"accept-new"}},
        {"connecttimeout", {"20"}},
        {"serveraliveinterval", {"15"}},
        {"serveralivecountmax", {"8"}},
        {"loglevel", {"ERROR"}},
    };
    for (const auto& [name, values] : expected) EXPECT_EQ(settings[name], values) << folder << ": " << name;
    // ssh prints the key's path as it was configured and expands its "%"
    // tokens when it opens the key: "%%" is a "%".
    ASSERT_FALSE(settings["identityfile"].empty()) << folder;
    std::string key = settings["identityfile"][0];
    for (size_t at = key.find("%%"); at != std::string::npos; at = key.find("%%", at + 1)) key.erase(at, 1);
    EXPECT_EQ(key, (data_dir / "server/id_ed25519").string()) << folder;
  }
}

TEST_F(ServerTest, SshFailuresAreExplained) {
  // Nobody listens on a fresh port.
  Result<std::string> refused = run_remote(data_dir, "root@127.0.0.1:" + std::to_string(testing::free_loopback_port()),
                                           "true", testing::kTestCommand);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The server is on but isn't accepting SSH yet.", 0), 0u) << refused.error();

  // The first contact records the host key; a different key later is refused.
  ASSERT_TRUE(run_remote(data_dir, server().address(), "true", testing::kTestCommand));
  const fs::path known = data_dir / "server/known_hosts";
  ASSERT_TRUE(fs::exists(known));
  testing::TempDir other;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (other / "k").string() + "'").c_str()), 0);
  std::string other_key = testing::read_text(other / "k.pub");
  std::string entry =
      "[127.0.0.1]:" + std::to_string(server().port()) + " " + other_key.substr(0, other_key.rfind(' '));
  testing::write_text(known, entry + "\n");
  Result<std::string> changed = run_remote(data_dir, server().address(), "true", testing::kTestCommand);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().rfind("The server at that address isn't the one this app set up before", 0), 0u)
      << changed.error();

  // A server that does not know the app's key.
  fs::remove(known);
  server().authorize(other_key);
  Result<std::string> denied = run_remote(data_dir, server().address(), "true", testing::kTestCommand);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().rfind("The server refused this app's key.", 0), 0u) << denied.error();
}

}  // namespace
}  // namespace vm
