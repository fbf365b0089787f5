// The app's key and one remote command over a real ssh connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/captured_run.h"
#include "server/ssh_key.h"
#include "server/ssh_transport.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"
#include "tests/support/server_access.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

TEST(SshKey, MadeOnceThenReusedAndRemadeWhenHalfIsMissing) {
  testing::TempDir dir;
  Result<std::string> first = setup_ssh_key(testing::server_folder_of(dir.path()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_TRUE(first->ends_with(" torvessan-app"));
  const fs::path key = dir / "server/id_ed25519";
  auto made = fs::last_write_time(key);
  Result<std::string> again = setup_ssh_key(testing::server_folder_of(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(key), made);

  fs::remove(key);
  Result<std::string> remade = setup_ssh_key(testing::server_folder_of(dir.path()));
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_NE(*remade, *first);
  EXPECT_TRUE(fs::exists(key));
}

TEST(SshKey, AnUnreadablePublicKeyAnswersTheSystemsReason) {
  testing::TempDir dir;
  ASSERT_TRUE(setup_ssh_key(testing::server_folder_of(dir.path())));
  const fs::path pub = dir / "server/id_ed25519.pub";
  testing::write_text(dir / "elsewhere.pub", testing::read_text(pub));
  fs::remove(pub);
  fs::create_symlink(dir / "elsewhere.pub", pub);
  Result<std::string> linked = setup_ssh_key(testing::server_folder_of(dir.path()));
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
    Result<std::string> got = setup_ssh_key(testing::server_folder_of(dir.path()));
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
      {"exit 3", false, "The server couldn't finish a test command, and said nothing about why."},
      {"exit 255", false,
       "The server stopped answering while a test command (its SSH connection stayed quiet for 2 minutes), so this "
       "app stopped waiting."},
      {"echo oops >&2; exit 2", false, "The server said: oops"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = run_remote(testing::server_folder_of(data_dir),
                                         testing::parsed_address(server().address()), c.command, testing::kTestCommand);
    ASSERT_EQ(got.ok(), c.ok) << c.command << ": " << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.answer) << c.command;
  }
  // A typed address that could read as an option never becomes one to run
  // ssh with: it does not parse, and its message is the one the user sees.
  Result<ServerAddress> bad = parse_server_address("-oProxyCommand=sh");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'-oProxyCommand=sh' doesn't look like a server address");
}

TEST_F(ServerTest, ARemoteCommandThatHangsIsEndedOnTheServerBeforeTheAppGivesUp) {
  // It writes on, so it would end on the server once ssh is gone anyway.
  // The server's limit of 2 seconds is the one under test; the app's only
  // catches a server limit that does not hold.
  const RemoteJob job{
      .what = "the test's command", .limit = testing::kRemoteWait, .on_server = std::chrono::seconds(2)};
  Result<std::string> hung =
      run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()),
                 "while printf . >&2; do /bin/sleep 0.2; done", job);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(),
            "The server didn't finish in time: the test's command took longer than 2 seconds there, so the server "
            "ended it.");
  // One that never writes has no broken pipe to end it: without the server's
  // own limit it would stay there for as long as it likes.
  const std::string mark = "3600.123";  // sleep's argument, unique to this test
  // The look at the server's processes sees one that is there: one left
  // running on purpose, ended by its id.
  ASSERT_TRUE(run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()),
                         "/bin/sleep " + mark + " >/dev/null 2>&1 & echo $! >/tmp/sleeper", testing::kTestCommand));
  EXPECT_TRUE(server().runs_with_argument(mark));
  ASSERT_TRUE(run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()),
                         "kill $(cat /tmp/sleeper)", testing::kTestCommand));
  ASSERT_TRUE(testing::wait_until("the sleep left running to end", [&] { return !server().runs_with_argument(mark); }));
  Result<std::string> quiet = run_remote(testing::server_folder_of(data_dir),
                                         testing::parsed_address(server().address()), "/bin/sleep " + mark, job);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), hung.error());
  EXPECT_TRUE(testing::wait_until("the server to end the sleep the app gave up on",
                                  [&] { return !server().runs_with_argument(mark); }));
  // A command that ends in time is not touched by the limit.
  Result<std::string> quick =
      run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()), "echo done",
                 {.what = "the test's command", .limit = testing::kRemoteWait});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(*quick, "done\n");
}

// The server's sshd stops half-way, every connection dropped: the app's ssh
// ends with the closed connection rather than at a limit, what the command
// started goes on there, nothing connects while sshd is down, and once it is
// back on the same port a command reaches the same server (its /run too).
TEST_F(ServerTest, AConnectionTheServerDropsEndsTheCallWhileTheServerGoesOn) {
  const ServerFolder folder = testing::server_folder_of(data_dir);
  const ServerAddress address = testing::parsed_address(server().address());
  const std::string mark = "3600.456";  // sleep's argument, unique to this test
  ASSERT_TRUE(run_remote(folder, address, "echo kept >/run/velmarin-dropped", testing::kTestCommand));
  struct BackUp {
    testing::SshServer& server;
    ~BackUp() { (void)server.start_sshd(); }
  } back_up{server()};

  std::optional<Result<std::string>> cut;
  std::thread call([&] {
    cut = run_remote(folder, address, "/bin/sleep " + mark + " & echo $! >/tmp/sleeper; wait; echo late",
                     testing::kTestCommand);
  });
  const bool started =
      testing::wait_until("the command to run on the server", [&] { return server().runs_with_argument(mark); });
  if (started) server().stop_sshd();
  call.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*cut);
  EXPECT_NE(cut->error().find("closed by remote host"), std::string::npos) << cut->error();
  EXPECT_TRUE(server().runs_with_argument(mark)) << "what the command started goes on";
  EXPECT_FALSE(run_remote(folder, address, "true", testing::kTestCommand)) << "nothing connects while sshd is down";

  ASSERT_TRUE(server().start_sshd()) << server().log();
  Result<std::string> again =
      run_remote(folder, address, "cat /run/velmarin-dropped; rm /run/velmarin-dropped; kill $(cat /tmp/sleeper)",
                 testing::kTestCommand);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "kept\n");
  EXPECT_TRUE(testing::wait_until("the sleep to end", [&] { return !server().runs_with_argument(mark); }));
}

// The server's own limit, SIGKILL included, is over before the app's, for
// each of the app's limits; it is written for `timeout` in the command line.
TEST(ServerLimit, EndsBeforeTheAppStopsWaiting) {
  using std::chrono::milliseconds;
  for (milliseconds limit :
       {milliseconds(1000), milliseconds(2000), milliseconds(45000), milliseconds(150000), milliseconds(1800000)}) {
    const RemoteJob job{.what = "x", .limit = limit};
    const ServerLimit on_server = server_limit(job);
    EXPECT_LT(on_server.run + on_server.kill_after, limit) << limit.count();
    EXPECT_GE(on_server.run, limit / 2) << limit.count();
  }
  const RemoteJob job{.what = "x", .limit = std::chrono::seconds(45)};
  EXPECT_EQ(with_server_limit("echo hi", job).rfind("timeout -k 4.500 36.000 sh -c 'echo hi'; ", 0), 0u)
      << with_server_limit("echo hi", job);
}

// A server that accepts the connection and then says nothing: the app's own
// limit (2 seconds, the limit under test) answers.
TEST_F(ServerTest, AServerThatNeverAnswersIsAnsweredAtTheAppsLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the handshake; nobody speaks
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Result<std::string> silent =
      run_remote(testing::server_folder_of(data_dir),
                 testing::parsed_address("root@127.0.0.1:" + std::to_string(ntohs(addr.sin_port))), "true",
                 {.what = "the test's command", .limit = std::chrono::seconds(2)});
  ::close(listener);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(),
            "The server didn't answer in time: the test's command took longer than 2 seconds, so this app stopped "
            "waiting.");
}

// What a server sends is read within a bound in bytes, on either output;
// past it ssh is ended at once, not read for as long as the server likes.
TEST_F(ServerTest, AnAnswerPastItsBoundIsNotReadOn) {
  struct Case {
    const char* command;
    std::size_t answer_bytes;
    std::string error;  // empty: answered
  } cases[] = {
      {"head -c 65536 /dev/zero", 64 * 1024, ""},
      {"head -c 65537 /dev/zero", 64 * 1024,
       "The server's answer to the test's command was larger than 64 KiB, so this app stopped reading it."},
      {"exec cat /dev/zero", 64 * 1024,
       "The server's answer to the test's command was larger than 64 KiB, so this app stopped reading it."},
      {"exec cat /dev/zero >&2", 64 * 1024,
       "The server's answer to the test's command was larger than 64 KiB, so this app stopped reading it."},
      {"head -c 5000 /dev/zero", 4096,
       "The server's answer to the test's command was larger than 4 KiB, so this app stopped reading it."},
      {"exec cat /dev/zero", 256 * 1024,
       "The server's answer to the test's command was larger than 256 KiB, so this app stopped reading it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The time limit only catches a bound that does not hold.
    Result<std::string> got =
        run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()), c.command,
                   {.what = "the test's command", .limit = testing::kRemoteWait, .answer_bytes = c.answer_bytes});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), 65536u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(ServerTest, ADataFolderWithABlankOrAPercentKeepsItsOwnKeyAndKnownHosts) {
  // "%d" would be ssh's token for the home folder, "%%" its own escape.
  const fs::path odd = home / "My %d 100%% Data";
  Result<std::string> key = setup_ssh_key(testing::server_folder_of(odd));
  ASSERT_TRUE(key) << key.error();
  server().authorize(*key);
  Result<std::string> ran = run_remote(testing::server_folder_of(odd), testing::parsed_address(server().address()),
                                       "echo ok", testing::kTestCommand);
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
    SpawnOptions call =
        ssh_command(testing::server_folder_of(data_dir), testing::parsed_address("ssh://deploy@203.0.113.7:0022/"));
    call.args.insert(call.args.begin(), "-G");
    Result<CapturedRun> run = run_captured(std::move(call), {.time_limit = testing::kWaitLimit});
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
  Result<std::string> refused =
      run_remote(testing::server_folder_of(data_dir),
                 testing::parsed_address("root@127.0.0.1:" + std::to_string(testing::free_loopback_port())), "true",
                 testing::kTestCommand);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The server is on but isn't accepting SSH yet.", 0), 0u) << refused.error();

  // The first contact records the host key; a different key later is refused.
  ASSERT_TRUE(run_remote(testing::server_folder_of(data_dir), testing::parsed_address(server().address()), "true",
                         testing::kTestCommand));
  const fs::path known = data_dir / "server/known_hosts";
  ASSERT_TRUE(fs::exists(known));
  testing::TempDir other;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (other / "k").string() + "'").c_str()), 0);
  std::string other_key = testing::read_text(other / "k.pub");
  std::string entry =
      "[127.0.0.1]:" + std::to_string(server().port()) + " " + other_key.substr(0, other_key.rfind(' '));
  testing::write_text(known, entry + "\n");
  Result<std::string> changed = run_remote(testing::server_folder_of(data_dir),
                                           testing::parsed_address(server().address()), "true", testing::kTestCommand);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().rfind("The server at that address isn't the one this app set up before", 0), 0u)
      << changed.error();

  // A server that does not know the app's key.
  fs::remove(known);
  server().authorize(other_key);
  Result<std::string> denied = run_remote(testing::server_folder_of(data_dir),
                                          testing::parsed_address(server().address()), "true", testing::kTestCommand);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().rfind("The server refused this app's key.", 0), 0u) << denied.error();
}

}  // namespace
}  // namespace vm
