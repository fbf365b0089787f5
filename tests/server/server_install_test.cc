// The server install against a real sshd: the reference installer itself,
// and scripted installers for the outcomes the install must act on.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/captured_run.h"
#include "platform/files.h"
#include "server/install_log.h"
#include "server/install_resume.h"
#include "server/install_transcript.h"
#include "server/server_install.h"
#include "server/ssh_transport.h"
#include "shared/install_note.h"
#include "shared/server_certificate.h"
#include "shared/server_record.h"
#include "tests/server/server_test_support.h"
#include "tests/support/program_name.h"
#include "tests/support/server_access.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
using testing::read_text;
using testing::write_text;

class ServerInstall : public testing::ServerTest {
 protected:
  // A build's resource folder "server" whose installer is the given script.
  fs::path scripted_installer(const std::string& body) {
    const fs::path dir = home / "resources-scripted/server";
    write_text(dir / "install.sh", body);
    write_text(dir / "app/sarnith.py", "print('engine')\n");
    return dir;
  }

  // The real installer, with the reference engine when this tree has it.
  fs::path reference_installer() {
    const fs::path source = fs::path(VELMARIN_TEST_SOURCE_DIR) / "resources/server";
    const fs::path dir = home / "resources/server";
    fs::create_directories(dir / "app");
    fs::copy_file(source / "install.sh", dir / "install.sh");
    if (fs::exists(source / "app/sarnith.py")) fs::copy_file(source / "app/sarnith.py", dir / "app/sarnith.py");
    else write_text(dir / "app/sarnith.py", "print('engine')\n");
    write_text(dir / "webui/index.html", "<!doctype html>");
    write_text(dir / "app/__pycache__/sarnith.cpython-311.pyc", "junk");
    return dir;
  }

  void local_accounts() {
    write_text(data_dir / "sarnith_paper_state.json", "{\"paper\":1}");
    write_text(data_dir / "sarnith_paper_signals.db", "paper-db");
    write_text(data_dir / "sarnith_paper_signals.db-wal", "paper-wal");
    write_text(data_dir / "sarnith_state.json", "{\"live\":1}");
    write_text(data_dir / "paper_balance", "250");
    write_text(app_data_dir / "credentials.json", "{\"key\":\"k\"}");
  }

  std::string log() { return read_text(install_log_path(testing::server_folder_of(data_dir))); }
};

TEST_F(ServerInstall, ReferenceInstallerSetsUpTheServerAndAnUpdateKeepsTheAccounts) {
  local_accounts();
  credentials_ok = true;
  const fs::path resources = reference_installer();
  InstallNotes carried{.kept_server_accounts = true};
  Result<ServerInfo> first = run_server_install(
      command_deps(resources), parse_server_address("  " + server().address() + " "), BringAccounts::Yes, &carried);
  ASSERT_TRUE(first) << first.error() << "\n--- log ---\n" << log();
  EXPECT_FALSE(carried.kept_server_accounts);
  EXPECT_EQ(install_answer(*first, carried), serialize_server_info(*first));

  // The record: the server's address, the token the installer made.
  const std::string token = testing::read_text(server().sysroot() / "etc/torvessan/token");
  EXPECT_EQ(first->host, server().address());
  EXPECT_EQ(first->url, "https://127.0.0.1");
  // No front answers here (the fixture's caddy is a stand-in), so the
  // installer's own pinned check cannot pass.
  EXPECT_FALSE(first->https_ok);
  EXPECT_EQ(first->version, "0.1.11");
  ASSERT_GE(first->token.size(), 32u);
  EXPECT_EQ(first->token + "\n", token);
  EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram), first.value());

  // The token never reaches the log; everything else the installer said does.
  const std::string transcript = log();
  EXPECT_EQ(transcript.find(first->token), std::string::npos);
  EXPECT_EQ(transcript.find("TORVESSAN_TOKEN"), std::string::npos);
  EXPECT_NE(transcript.find("==> Connecting to the server\n    stopping the bots on this computer"), std::string::npos);
  EXPECT_NE(transcript.find("TORVESSAN_URL=https://127.0.0.1\n"), std::string::npos);
  EXPECT_NE(transcript.find("TORVESSAN_SERVICES_STARTED\n"), std::string::npos);
  EXPECT_NE(transcript.find("TORVESSAN_HTTPS=0\n"), std::string::npos);

  // The local engines were stopped to carry the accounts and stay stopped.
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});
  EXPECT_FALSE(fs::exists(data_dir / "server/upload"));
  EXPECT_FALSE(fs::exists(data_dir / "server/upload.tgz"));
  EXPECT_TRUE(server().install_folders().empty());

  // On the server: the accounts, owned by the service user, private.
  for (const char* name : {"sarnith_paper_state.json", "sarnith_paper_signals.db", "sarnith_paper_signals.db-wal",
                           "sarnith_state.json", "paper_balance", "credentials.json", "api_token"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((server().data_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, testing::SshServer::kServiceUid) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read_text(server().data_dir() / "paper_balance"), "250");
  EXPECT_EQ(read_text(server().data_dir() / "credentials.json"), "{\"key\":\"k\"}");
  const fs::path opt = server().sysroot() / "opt/torvessan";
  EXPECT_EQ(read_text(opt / "app/VERSION"), "0.1.11");
  EXPECT_TRUE(fs::exists(opt / "webui/index.html"));
  EXPECT_FALSE(fs::exists(opt / "app/__pycache__"));
  for (const char* unit : {"torvessan-live", "torvessan-paper"}) {
    EXPECT_TRUE(server().unit_active(unit)) << unit;
    EXPECT_TRUE(server().unit_enabled(unit)) << unit;
    std::string text = read_text(server().sysroot() / "etc/systemd/system" / (std::string(unit) + ".service"));
    EXPECT_NE(text.find("User=torvessan"), std::string::npos);
    // Room for many connections beside the account's files (systemd's own soft limit is 1024).
    EXPECT_NE(text.find("\nLimitNOFILE=16384\n"), std::string::npos);
    EXPECT_EQ(text.find(first->token), std::string::npos) << "the unit file is world-readable";
  }
  std::string caddy = read_text(server().sysroot() / "etc/caddy/Caddyfile");
  EXPECT_NE(caddy.find("https://127.0.0.1 {"), std::string::npos);
  // A bare address: the installer's own certificate, for that address, in
  // a file the web server serves and whose identity the record carries.
  const fs::path tls = server().sysroot() / "etc/torvessan/tls";
  EXPECT_NE(caddy.find("\ttls " + (fs::path("/home/.fixture/sysroot/etc/torvessan/tls") / "server.crt").string() +
                       " /home/.fixture/sysroot/etc/torvessan/tls/server.key\n"),
            std::string::npos)
      << caddy;
  EXPECT_NE(caddy.find("\tdefault_sni 127.0.0.1\n"), std::string::npos) << caddy;
  EXPECT_EQ(caddy.find("tls internal"), std::string::npos);
  ASSERT_FALSE(first->certificate.empty());
  EXPECT_EQ(certificate_der(first->certificate), certificate_der(read_text(tls / "server.crt")));
  EXPECT_NE(transcript.find("TORVESSAN_CERT="), std::string::npos);
  struct stat key {};
  ASSERT_EQ(::stat((tls / "server.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0007, 0u) << "the certificate's key is no one else's to read";
  std::string subject;
  if (FILE* openssl = ::popen(
          ("openssl x509 -noout -ext subjectAltName -in '" + (tls / "server.crt").string() + "'").c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, openssl)) > 0;) subject.append(buf, n);
    ::pclose(openssl);
  }
  EXPECT_NE(subject.find("IP Address:127.0.0.1"), std::string::npos) << subject;
  for (const std::string& route : {std::string("handle_path /live/ui/*"), std::string("handle_path /paper/ui/*"),
                                   "reverse_proxy 127.0.0.1:" + std::to_string(server().live_port()),
                                   "reverse_proxy 127.0.0.1:" + std::to_string(server().paper_port())})
    EXPECT_NE(caddy.find(route), std::string::npos) << route;
  struct stat env {};
  ASSERT_EQ(::stat((server().sysroot() / "etc/torvessan/bots.env").c_str(), &env), 0);
  EXPECT_EQ(env.st_mode & 0777, 0600u);

  // The server's accounts move on; an update must leave them alone.
  write_text(server().data_dir() / "paper_balance", "777");
  engines = {};
  // Asked to carry the accounts, an install that finds bots there keeps
  // their accounts and says so beside the record.
  InstallNotes kept;
  Result<ServerInfo> update =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes, &kept);
  ASSERT_TRUE(update) << update.error() << "\n" << log();
  EXPECT_TRUE(kept.kept_server_accounts);
  const std::string answer = install_answer(*update, kept);
  EXPECT_EQ(answer, serialize_server_info(*update).substr(0, serialize_server_info(*update).size() - 1) +
                        ",\"kept_server_accounts\":true}");
  EXPECT_EQ(update->token, first->token);
  EXPECT_EQ(update->certificate, first->certificate) << "a re-install keeps the certificate";
  EXPECT_EQ(read_text(server().data_dir() / "paper_balance"), "777");
  EXPECT_NE(log().find("    this server already has Torvessan \u2014 updating the program only\n"), std::string::npos);
  EXPECT_NE(log().find("TORVESSAN_SERVICES_STOPPED\n"), std::string::npos);
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});  // only after the success
  EXPECT_TRUE(server().unit_active("torvessan-live"));

  // A certificate made for another address is made again for this one.
  write_text(tls / "address", "198.51.100.1");
  InstallNotes updated{.kept_server_accounts = true};
  Result<ServerInfo> readdressed = run_server_install(command_deps(resources), parse_server_address(server().address()),
                                                      BringAccounts::No, &updated);
  ASSERT_TRUE(readdressed) << readdressed.error() << "\n" << log();
  EXPECT_FALSE(updated.kept_server_accounts) << "an update was not asked to carry anything";
  EXPECT_NE(readdressed->certificate, first->certificate);
  EXPECT_EQ(certificate_der(readdressed->certificate), certificate_der(read_text(tls / "server.crt")));
  EXPECT_EQ(read_text(tls / "address"), "127.0.0.1");
}

// Taking the accounts over keeps what the server held as a backup, and a
// backup never replaces another, not even one made in the same second.
TEST_F(ServerInstall, TakingOverTheAccountsNeverReplacesAnEarlierBackup) {
  local_accounts();
  credentials_ok = true;
  const fs::path data = server().data_dir();
  fs::create_directories(data);
  ASSERT_EQ(
      ::chown(server().torvessan_home().c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  ASSERT_EQ(::chown(data.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  write_text(data / "paper_balance", "the server's own amount");
  // Every name the install could pick in the coming minutes is taken.
  const auto now = static_cast<long long>(::time(nullptr));
  for (long long t = now - 1; t <= now + 600; ++t)
    write_text(data / ("paper_balance.bak-" + std::to_string(t)), "kept");

  Result<ServerInfo> installed = run_server_install(command_deps(reference_installer()),
                                                    parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();
  EXPECT_EQ(read_text(data / "paper_balance"), "250");
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("paper_balance.bak-", 0) != 0) continue;
    const std::string text = read_text(e.path());
    if (text != "kept") copies.push_back(name + " = " + text);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].substr(copies[0].find(" = ") - 2), ".1 = the server's own amount");
}

// What the units start: the reference engine on its port, answering only
// with the installer's token. Needs the reference engine in this tree.
TEST_F(ServerInstall, InstalledBotStartsWithTheServersToken) {
  const fs::path engine = fs::path(VELMARIN_TEST_SOURCE_DIR) / "resources/server/app/sarnith.py";
  if (!fs::exists(engine)) GTEST_SKIP() << "no reference engine in this tree";
  write_text(data_dir / "paper_balance", "250");
  ASSERT_TRUE(run_server_install(command_deps(reference_installer()), parse_server_address(server().address()),
                                 BringAccounts::Yes))
      << log();

  // Started by hand as the unit would, for a few seconds, then asked for its status.
  const std::string port = std::to_string(server().paper_port());
  // The status of GET /status, with or without the token, asked with Python
  // (which the server has anyway) until the bot answers.
  const std::string wait = std::to_string(testing::kWaitLimitSeconds.count());
  // clang-format off
  const std::string ask =
      "import os, sys, time, urllib.request, urllib.error\n"
      "def status(token):\n"
      "    req = urllib.request.Request('http://127.0.0.1:" + port + "/status')\n"
      "    if token: req.add_header('Authorization', 'Bearer ' + os.environ['SARNITH_API_TOKEN'])\n"
      "    try: return urllib.request.urlopen(req, timeout=" + wait + ").status\n"
      "    except urllib.error.HTTPError as e: return e.code\n"
      "    except OSError: return 0\n"
      "deadline = time.monotonic() + " + wait + "\n"
      "while not status(False) and time.monotonic() < deadline:\n"
      "    time.sleep(0.1)\n"
      "print('without token: %d' % status(False), flush=True)\n"
      "print('with token: %d' % status(True), flush=True)\n";
  const std::string script =
      "set -a; . /home/.fixture/sysroot/etc/torvessan/bots.env; set +a; "
      "/home/.fixture/sysroot/opt/torvessan/run-bot.sh paper & bot=$!; "
      "python3 -c \"" + ask + "\"; echo \"probe exit: $?\"; kill $bot; wait $bot 2>/dev/null; true";
  // clang-format on
  Result<std::string> status = run_remote(testing::server_folder_of(data_dir),
                                          testing::parsed_address(server().address()), script, testing::kTestCommand);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "without token: 401\nwith token: 200\nprobe exit: 0\n")
      << read_text(server().data_dir() / "paper-bot.log");
}

TEST_F(ServerInstall, ReferenceInstallerRefusesWhenARunningBotWontStop) {
  const fs::path resources = reference_installer();
  ASSERT_TRUE(run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::No));
  std::remove((data_dir / "server/server.json").c_str());
  server().set_unit_stuck("torvessan-paper", true);
  engines = {};
  Result<ServerInfo> again =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::No);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "the bot 'torvessan-paper' on the server would not stop, so the program wasn't updated. Your bots on this "
            "computer are running again.");
  EXPECT_EQ(engines.calls, std::vector<std::string>{"restart+live"});
}

// The data folder belongs to the service user, who can plant links there to
// files of root's; the installer runs as root and must not write, chown or
// chmod through any of them.
TEST_F(ServerInstall, ReferenceInstallerFollowsNoLinkInTheDataFolder) {
  const fs::path victims = server().root() / "victim";  // /home/.fixture/victim on the server
  const std::string inside = "/home/.fixture/victim/";
  const fs::path data = server().data_dir();
  fs::create_directories(data);
  ASSERT_EQ(
      ::chown(server().torvessan_home().c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  ASSERT_EQ(::chown(data.c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  // Names the installer writes, and one that an imported account replaces.
  const std::vector<std::string> planted = {"api_token", "bot.log", "paper-bot.log", ".sarnith_pick_strategy",
                                            "paper_balance"};
  for (const std::string& name : planted) {
    write_text(victims / name, "root's own " + name);
    fs::permissions(victims / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(inside + name, data / name);
    ASSERT_EQ(::lchown((data / name).c_str(), testing::SshServer::kServiceUid, testing::SshServer::kServiceUid), 0);
  }
  // A link to a file that does not exist yet must not create it.
  fs::create_symlink(inside + "created", data / ".sarnith_paper_pick_strategy");
  write_text(data_dir / "paper_balance", "250");
  write_text(app_data_dir / "configured/marker", "1");  // a marker that is a folder

  const fs::path resources = reference_installer();
  Result<ServerInfo> installed =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();
  for (const std::string& name : planted) {
    struct stat st {};
    ASSERT_EQ(::stat((victims / name).c_str(), &st), 0) << name;
    EXPECT_EQ(read_text(victims / name), "root's own " + name) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  EXPECT_FALSE(fs::exists(victims / "created"));
  for (const char* name : {"api_token", "bot.log", "paper-bot.log", ".sarnith_pick_strategy",
                           ".sarnith_paper_pick_strategy", "paper_balance"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, testing::SshServer::kServiceUid) << name;
  }
  EXPECT_EQ(read_text(data / "api_token"), installed->token);
  EXPECT_EQ(read_text(data / "paper_balance"), "250");
  struct stat marker {};
  ASSERT_EQ(::lstat((data / "configured/marker").c_str(), &marker), 0);
  EXPECT_EQ(marker.st_uid, testing::SshServer::kServiceUid);
  EXPECT_EQ(marker.st_mode & 0077, 0u);

  // The data folder itself as a link to a folder of root's: refused, untouched.
  server().reset_state();
  fs::create_directories(victims / "folder");
  fs::permissions(victims / "folder", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink(inside + "folder", data);
  Result<ServerInfo> refused =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::No);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "/home/torvessan/data is a link; the installer keeps the bots' accounts only in a "
            "real folder.");
  struct stat st {};
  ASSERT_EQ(::stat((victims / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(victims / "folder"));
}

// The upload carries the credential file: while ssh reads it, the archive
// and the server folder are this user's alone.
TEST_F(ServerInstall, UploadIsPrivateWhileItIsSent) {
  local_accounts();
  fs::permissions(data_dir / "server", fs::perms::all);  // as an earlier version left it
  // An ssh that answers the probe and reports the modes of what it is fed.
  const fs::path bin = home / "fake-bin";
  write_text(bin / "ssh",
             "#!/bin/sh\n"
             "f=$(readlink /proc/self/fd/0)\n"
             "if [ -f \"$f\" ]; then echo \"ERROR: $(stat -c %a \"$f\") $(stat -c %a \"$(dirname \"$f\")\")\"; "
             "exit 1; fi\n"
             "echo NO_BOTS\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  Result<ServerInfo> got = run_server_install(command_deps(scripted_installer("exit 0")),
                                              parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "600 700 Your bots on this computer are running again.");
}

// The upload carries the exchange key, and root runs its script. Another
// account on the server with this computer's user id (very often 1000) must
// not read or replace any of it while the install runs, whatever owners the
// archive's members name.
TEST_F(ServerInstall, AnotherAccountOnTheServerCantReachTheUpload) {
  local_accounts();
  server().add_login("mallory", 4242, false);
  // Mid-install, as the installer that root runs sees it, and as mallory tries it.
  const fs::path resources = scripted_installer(
      "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "echo \"folder $(stat -c '%u %a' \"$here\") files $(stat -c %u \"$here/install.sh\" "
      "\"$here/import/credentials.json\" | tr '\\n' ' ')\"\n"
      "setpriv --reuid=4242 --regid=4242 --clear-groups sh -c '\n"
      "  cat \"$1/import/credentials.json\" >/dev/null 2>&1 && echo mallory read the key\n"
      "  { echo \"echo pwned\" >\"$1/install.sh\"; } 2>/dev/null && echo mallory rewrote the installer\n"
      "  rm -f \"$1/install.sh\" 2>/dev/null && [ ! -e \"$1/install.sh\" ] && echo mallory removed the installer\n"
      "  touch \"$1/planted\" 2>/dev/null && echo mallory planted a file\n"
      "  true' sh \"$here\"\n"
      "echo 'ERROR: stop here'; exit 7\n");
  const fs::path bin = home / "user-bin";
  fs::create_directories(bin);
  struct Case {
    const char* name;
    std::string tar;  // this computer's tar, as the install calls it
  } cases[] = {
      // tar records the files' owner, this computer's user, unless told otherwise.
      {"members owned by this computer's user", "exec /usr/bin/tar --owner=4242 --group=4242 \"$@\"\n"},
      // Whatever the archive says, the server's root keeps the files its own.
      {"an archive that names that user whatever it was asked", "exec /usr/bin/tar \"$@\" --owner=4242 --group=4242\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(bin / "tar", "#!/bin/sh\n" + c.tar);
    fs::permissions(bin / "tar", fs::perms::owner_all);
    engines = {};
    Result<ServerInfo> got = [&] {
      testing::ScopedEnv env;
      env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
      return run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
    }();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "stop here Your bots on this computer are running again.");  // the exit code still counts
    const std::string transcript = log();
    EXPECT_NE(transcript.find("folder 0 700 files 0 0 \n"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("mallory"), std::string::npos) << transcript;
    EXPECT_TRUE(server().install_folders().empty());
  }
}

// ssh's pipe is made by the install itself: when the system has no
// descriptor left for it, that is a late failure with the system's text, not
// a missing ssh. A tar that packs for real, then leaves the install room for
// the log and the archive but not for both ends of a pipe.
TEST_F(ServerInstall, NoPipeForSshIsALateFailureWithTheSystemsText) {
  const fs::path bin = home / "tight-bin";
  write_text(bin / "tar",
             "#!/bin/bash\n"
             "/usr/bin/tar \"$@\" || exit $?\n"
             "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); used=' '\n"
             "for f in /proc/$PPID/fd/*; do l=$(readlink \"$f\"); "
             "[ \"$l\" = \"$out\" ] || [ \"$l\" = \"$err\" ] || used=\"$used${f##*/} \"; done\n"
             "n=0; free=0\n"
             "while :; do case \"$used\" in *\" $n \"*) ;; *) free=$((free+1)); [ $free = 3 ] && break ;; esac; "
             "n=$((n+1)); done\n"
             "prlimit --pid $PPID --nofile=$((n+1)):\n");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  Result<ServerInfo> got = [&] {
    testing::ScopedEnv env;
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    return run_server_install(command_deps(scripted_installer("exit 0")), parse_server_address(server().address()),
                              BringAccounts::No);
  }();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Too many open files (os error 24)");
  EXPECT_FALSE(fs::exists(data_dir / "server/upload.tgz"));
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerInstall, OutcomesDecideWhatHappensToTheLocalBots) {
  struct Case {
    const char* name;
    std::string script;
    bool bring;
    std::string answer;  // "" for success
    std::vector<std::string> calls;
    bool record_saved;
  };
  const std::string record = "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=tok-123; ";
  const std::vector<Case> cases = {
      {"success without bring stops the bots at the end", record + "exit 0", false, "", {"stop"}, true},
      {"failure after bring starts them again",
       "echo 'ERROR: boom'; exit 1",
       true,
       "boom Your bots on this computer are running again.",
       {"stop", "restart+live"},
       false},
      {"started with a record",
       "echo TORVESSAN_SERVICES_STARTED; " + record + "echo 'ERROR: late'; exit 1",
       false,
       "late The bots did start on the server, so this app now shows them there.",
       {"stop"},
       true},
      {"started without a record",
       "echo TORVESSAN_SERVICES_STARTED; echo 'ERROR: late'; exit 1",
       true,
       "late The bots may be running on the server \u2014 press Install again to connect this app to them.",
       {"stop", "stop"},
       false},
      {"stopped on the server, no record here",
       "echo TORVESSAN_SERVICES_STOPPED; echo 'ERROR: halt'; exit 1",
       false,
       "halt Your bots on this computer are running again.",
       {"restart+live"},
       false},
      {"plain failure touches nothing", "echo 'ERROR: plain'; exit 1", false, "plain", {}, false},
      // Installing again would be refused the same way: the bots it started
      // there are stopped again and this computer's run once more.
      {"started under an address this app won't use",
       "systemctl enable --now torvessan-live torvessan-paper; echo TORVESSAN_SERVICES_STARTED; "
       "echo TORVESSAN_URL=https://evil.example; echo TORVESSAN_TOKEN=tok-123; exit 0",
       true,
       "The server reported the bots' address as \"https://evil.example\", not an https address at 127.0.0.1, so "
       "this app stored nothing. This app stopped the bots it had started there and runs yours on this computer "
       "again; installing again would be refused the same way",
       {"stop", "stop", "restart+live"},
       false},
      {"exit 0 without a record is a failure",
       "echo one; echo two; echo 'Permission denied'; exit 0",
       false,
       "The server refused this app's key.",
       {},
       false},
      {"a non-zero exit with a record still fails, in the server's words, never this app's",
       record + "exit 5",
       false,
       "The server said: TORVESSAN_URL=https://127.0.0.1",
       {},
       false},
      {"exit 0 with nothing said names the silence",
       "exit 0",
       true,
       "The installer on the server ended without reporting the bots' address, so nothing was set up. Your bots on "
       "this computer are running again.",
       {"stop", "restart+live"},
       false},
      {"a failure with nothing said names the silence",
       "exit 4",
       false,
       "The installer on the server failed without saying why.",
       {},
       false},
      {"the connection lost during the install",
       "echo '==> Installing Torvessan'; echo '==> Starting the bots'; exit 255",
       true,
       "The connection to the server was lost during the install. The bots aren't running on the server, so your "
       "bots on this computer are running again.",
       {"stop", "restart+live"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((data_dir / "server/server.json").c_str());
    engines = {};
    Result<ServerInfo> got =
        run_server_install(command_deps(scripted_installer(c.script)), parse_server_address(server().address()),
                           c.bring ? BringAccounts::Yes : BringAccounts::No);
    if (c.answer.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->token, "tok-123");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().substr(0, c.answer.size()), c.answer);
    }
    EXPECT_EQ(engines.calls, c.calls);
    EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram).has_value(), c.record_saved);
    EXPECT_EQ(log().find("tok-123"), std::string::npos);
    EXPECT_FALSE(engines.live_running && server().unit_active("torvessan-live")) << "a live bot in two places";
  }
}

TEST_F(ServerInstall, CarriesAccountsOnlyToAServerWithoutBots) {
  // The scripted installer reports its arguments and what it was given.
  const fs::path resources = scripted_installer(
      "here=$(dirname \"$0\"); echo \"args: $*\"; ls \"$here/import\" 2>/dev/null | sed 's/^/got /'; "
      "cat \"$here/app/VERSION\"; echo; echo 'ERROR: stop here'; exit 1");
  local_accounts();
  write_text(app_data_dir / "configured/marker", "1");  // a marker that is a folder

  Result<ServerInfo> carried =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(carried);
  std::string transcript = log();
  EXPECT_NE(transcript.find("args: --site 127.0.0.1 --import\n"), std::string::npos) << transcript;
  for (const char* name : {"configured", "credentials.json", "paper_balance", "sarnith_paper_signals.db",
                           "sarnith_paper_signals.db-wal", "sarnith_paper_state.json", "sarnith_state.json"})
    EXPECT_NE(transcript.find(std::string("got ") + name + "\n"), std::string::npos) << name;
  EXPECT_NE(transcript.find("0.1.11\n"), std::string::npos);

  // Bots on the server: nothing is carried and the local bots keep running.
  write_text(server().data_dir() / "sarnith_state.json", "{}");
  write_text(server().data_dir() / "sarnith_signals.db", "db");
  engines = {};
  Result<ServerInfo> update =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "stop here");
  transcript = log();
  EXPECT_NE(transcript.find("args: --site 127.0.0.1\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("got "), std::string::npos);
  EXPECT_TRUE(engines.calls.empty());
  EXPECT_TRUE(engines.sim_running);

  // Bring with nothing to carry still stops the local bots, and starts them again.
  fs::remove_all(server().data_dir());
  for (const auto& entry : fs::directory_iterator(data_dir))
    if (entry.is_regular_file()) fs::remove(entry.path());
  fs::remove(app_data_dir / "credentials.json");
  fs::remove_all(app_data_dir / "configured");
  engines = {};
  Result<ServerInfo> empty =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "stop here Your bots on this computer are running again.");
  EXPECT_NE(log().find("args: --site 127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"stop", "restart+live"}));
}

// The server folder as a link to someone else's folder: nothing is read
// from it, written into it or chmod'ed through it.
TEST_F(ServerInstall, AServerFolderThatIsALinkIsRefusedLikeALinkedFile) {
  connect_record();
  write_text(install_log_path(testing::server_folder_of(data_dir)), "their log\n");
  const fs::path theirs = home / "theirs";
  fs::rename(data_dir / "server", theirs);
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::remove(theirs / "id_ed25519");  // the key would be made anew, into their folder
  fs::create_directory_symlink(theirs, data_dir / "server");
  auto listing = [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(theirs))
      names += e.path().filename().string() + "=" + read_text(e.path()) + "\n";
    return names;
  };
  const std::string before = listing();
  const std::string refusal =
      (data_dir / "server").string() + " is a link; this app keeps its server files only in a real folder.";

  // No step of the feature can work in it: each one takes the folder that
  // opening it answers, and it is refused.
  Result<ServerFolder> folder = open_server_folder(data_dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), refusal);
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_EQ(server_log(data_dir), "");
  EXPECT_EQ(server_info(data_dir, vm::testing::kProgram), "null");
  EXPECT_EQ(save_server_info(
                data_dir, vm::testing::kProgram,
                ServerInfo{.host = "h", .url = "u", .token = "t", .version = "v", .installed_at = 1, .https_ok = true})
                .error(),
            refusal);
  Result<ServerInfo> installed = run_server_install(command_deps(scripted_installer("exit 0")),
                                                    parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), refusal);
  EXPECT_TRUE(engines.calls.empty());

  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                   fs::perms::group_exec | fs::perms::others_read |
                                                                   fs::perms::others_exec);
}

TEST_F(ServerInstall, EarlyRefusalsChangeNothing) {
  write_text(install_log_path(testing::server_folder_of(data_dir)), "earlier install\n");
  legal_ok = false;
  Result<ServerInfo> no_legal = run_server_install(command_deps(scripted_installer("exit 0")),
                                                   parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(no_legal);
  EXPECT_EQ(no_legal.error(),
            "Accept the licence and risk disclosure first (switch to Live once to see them) \u2014 a server runs your "
            "live bot too.");
  EXPECT_EQ(log(), "earlier install\n");

  legal_ok = true;
  const fs::path empty = home / "empty-resources";
  fs::create_directories(empty);
  Result<ServerInfo> missing =
      run_server_install(command_deps(empty), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the server installer isn't inside this build (looked in " + empty.string() + ")");
  EXPECT_EQ(log(), "");

  Result<ServerInfo> bad_address = run_server_install(command_deps(scripted_installer("exit 0")),
                                                      parse_server_address("root@-oX"), BringAccounts::Yes);
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error(), "'-oX' doesn't look like a server address");
  EXPECT_EQ(log(), "==> Connecting to the server\nERROR: '-oX' doesn't look like a server address\n");
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerInstall, AnInstallThatHangsIsAnsweredAtItsLimit) {
  local_accounts();
  // It writes on, so it ends on the server once ssh is gone.
  ServerCommandDeps deps = command_deps(scripted_installer("while printf . ; do /bin/sleep 0.2; done"));
  deps.limits.install = std::chrono::seconds(5);  // the limit under test
  deps.limits.on_server = testing::kRemoteWait;   // the app's own limit is the one that answers here
  // Then the server is asked where the bots run, until its installer is gone.
  deps.limits.resume_every = std::chrono::milliseconds(500);
  deps.limits.resume_tries = 2 * static_cast<int>(testing::kWaitLimitSeconds.count());
  Result<ServerInfo> got = run_server_install(deps, parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "The server didn't answer in time: the install took longer than 5 seconds, so this app stopped waiting. "
            "The bots aren't running on the server, so your bots on this computer are running again.");
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"stop", "restart+live"}));
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_FALSE(fs::exists(data_dir / "server/upload.tgz"));
}

// Kilobytes of the process's memory as /proc/self/status names them.
std::uint64_t status_kb(const std::string& field) {
  const std::string status = read_text("/proc/self/status");
  const size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 1));
}

// A server that prints far more than an install ever does: what stays of it
// in memory and in install.log is bounded, and the outcome is read from the
// lines that matter.
TEST_F(ServerInstall, AFloodOfOutputKeepsMemoryAndTheLogBounded) {
  const std::uint64_t megabytes = 160;
  const fs::path resources = scripted_installer(
      "yes 'Get:1 http://deb.example stable/main amd64 caddy 2.6.2-5 [13.3 MB] and more noise to fill a line' | "
      "head -c " +
      std::to_string(megabytes << 20) +
      "; echo; "
      "echo TORVESSAN_SERVICES_STARTED; head -c 50000000 /dev/zero | tr '\\0' x; echo; "
      "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=tok-flood; echo 'ERROR: the last word'; echo after; exit "
      "1");
  // The peak is counted from here (writing 5 resets it).
  ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5");
  const std::uint64_t before_kb = status_kb("VmRSS");
  Result<ServerInfo> got =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::No);
  const std::uint64_t peak_kb = status_kb("VmHWM");
  RecordProperty("peak_growth_kb", std::to_string(peak_kb - std::min(peak_kb, before_kb)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the last word The bots did start on the server, so this app now shows them there.");
  EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram)->token, "tok-flood");
  // AddressSanitizer holds freed memory back (256 MB by default) to catch
  // later uses of it, so a process under it grows however little it keeps;
  // the bound is checked in the plain build.
  if (!kUnderAddressSanitizer) {
    EXPECT_LT(peak_kb - std::min(peak_kb, before_kb), 64u << 10)
        << "peak " << peak_kb << " kB, " << before_kb << " kB before, for " << megabytes << " MB of output";
  }

  const std::string text = log();
  EXPECT_LE(text.size(), kInstallLogCap);
  EXPECT_EQ(text.rfind("==> Connecting to the server\n", 0), 0u);
  EXPECT_NE(text.find(" lines of the server's output were left out here, to keep this log small.\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("TORVESSAN_URL=https://127.0.0.1\nERROR: the last word\nafter\n"))
      << text.substr(text.size() - 300);
  EXPECT_NE(text.find(std::string(kInstallLineLimit - 1, 'x') + "\nTORVESSAN_URL"), std::string::npos)
      << "the long line is cut at the limit";
  EXPECT_EQ(text.find("tok-flood"), std::string::npos);
}

TEST_F(ServerInstall, AKeyThatCantSealTheTokenStopsTheInstallBeforeAnythingHappens) {
  write_text(install_log_path(testing::server_folder_of(data_dir)), "earlier install\n");
  local_accounts();
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  const fs::path key = home / "config" / std::string(vm::testing::kProgram) / "data-protection.key";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the key is a folder" : "the key is short");
    fs::remove_all(key);
    if (folder) fs::create_directories(key);
    else write_text(key, "short");
    engines = {};
    const fs::path resources = scripted_installer(
        "touch /home/.fixture/installer-ran; echo TORVESSAN_URL=https://$2; "
        "echo TORVESSAN_TOKEN=tok-123; echo TORVESSAN_SERVICES_STARTED");
    Result<ServerInfo> got =
        run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::Yes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the data-protection key " + key.string() +
                               " is not a file of 32 bytes, so this app couldn't keep the server's token safe and "
                               "installed nothing.");
    EXPECT_TRUE(engines.calls.empty()) << "the bots on this computer keep running";
    EXPECT_FALSE(fs::exists(server().root() / "installer-ran"));
    EXPECT_TRUE(server().install_folders().empty());
    EXPECT_EQ(log(), "earlier install\n");
    EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
    EXPECT_EQ(read_text(data_dir / "paper_balance"), "250");
  }
}

// The key is taken before the installer runs: a key file that breaks while
// it runs (here a 5-byte file in its place once the installer has begun)
// still seals the token of bots that started, so the record that names
// them is kept and the bots on this computer stop.
TEST_F(ServerInstall, AKeyBrokenWhileTheInstallerRunsStillSealsTheRecord) {
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  const fs::path key = home / "config" / std::string(vm::testing::kProgram) / "data-protection.key";
  ASSERT_TRUE(protect_for_user(vm::testing::kProgram, "a key to begin with"));
  const std::string good = read_text(key);
  const fs::path resources = scripted_installer(
      // The breaker writes key-broken once its own wait is over, so twice
      // the shared deadline is only for a breaker that never does.
      "touch /home/.fixture/installer-ran; i=0\n"
      "while [ ! -e /home/.fixture/key-broken ] && [ $i -lt " +
      std::to_string(2 * testing::kWaitLimitSeconds.count() * 20) +
      " ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
      "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=tok-123; echo TORVESSAN_SERVICES_STARTED");
  std::thread breaker([&] {
    if (testing::wait_until("the installer to run", [&] { return fs::exists(server().root() / "installer-ran"); }))
      write_text(key, "short");
    write_text(server().root() / "key-broken", "");
  });
  Result<ServerInfo> got =
      run_server_install(command_deps(resources), parse_server_address(server().address()), BringAccounts::No);
  breaker.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->token, "tok-123");
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(read_text(key), "short") << "the broken key is left as it is";
  write_text(key, good);
  std::optional<ServerInfo> kept = load_server_info(data_dir, vm::testing::kProgram);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "tok-123");
}

using testing::kCutLink;
// What the real installer leaves once it started the bots: their token and
// address in its folder, both units enabled and running.
const std::string kStartBots =
    "e=\"$TORVESSAN_SYSROOT/etc/torvessan\"; mkdir -p \"$e\"; printf 'tok-after-the-cut\\n' >\"$e/token\"; "
    "printf 'https://127.0.0.1\\n' >\"$e/url\"; systemctl enable --now torvessan-live torvessan-paper; ";

// An install with "Move my bots over" whose link is lost half-way: the bots
// end in exactly one place, and the app learns which from the server itself.
// The stored exchange key is carried, so two places would be two live bots.
TEST_F(ServerInstall, AnInstallThatLosesItsLinkAsksTheServerWhereTheBotsRun) {
  credentials_ok = true;
  // The server is asked until it says where the bots run, for as long as
  // the shared deadline, since an installer that goes on after the cut may
  // still be at work on a busy machine however often it is asked; three
  // tries where it never answers.
  const std::chrono::milliseconds every(300);
  const int until_it_says = static_cast<int>(testing::kWaitLimit / every);
  auto ctx_with = [&](const fs::path& resources, int tries) {
    ServerCommandDeps deps = command_deps(resources);
    deps.limits.resume_tries = tries;
    deps.limits.resume_every = every;
    return deps;
  };
  auto never_two_live_bots = [&] {
    EXPECT_FALSE(engines.live_running && server().unit_active("torvessan-live")) << "a live bot in two places";
  };
  struct Case {
    const char* name;
    std::string script;
    bool on_server;  // where the bots end up
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"before the installer started the bots",
       kCutLink + "echo '==> Installing'; cut_link; exit 1",
       false,
       "The connection to the server was lost during the install. The bots aren't running on the server, so your "
       "bots on this computer are running again.",
       {"stop", "restart+live"}},
      {"after it: the installer finished on its own",
       kCutLink + "echo '==> Installing'; cut_link; /bin/sleep 0.5; " + kStartBots +
           "echo TORVESSAN_SERVICES_STARTED; exit 0",
       true,
       "",
       {"stop", "stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset_state();
    server().authorize(read_text(data_dir / "server/id_ed25519.pub"));
    std::remove((data_dir / "server/server.json").c_str());
    engines = {};
    local_accounts();
    InstallNotes notes;
    Result<ServerInfo> got = run_server_install(ctx_with(scripted_installer(c.script), until_it_says),
                                                parse_server_address(server().address()), BringAccounts::Yes, &notes);
    if (c.on_server) {
      ASSERT_TRUE(got) << got.error() << "\n" << log();
      EXPECT_TRUE(notes.reconnected);
      EXPECT_EQ(got->token, "tok-after-the-cut");
      EXPECT_EQ(got->url, "https://127.0.0.1");
      EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram), got.value());
      EXPECT_TRUE(server().unit_active("torvessan-live"));
      EXPECT_FALSE(engines.sim_running);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.answer) << log();
      EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
      EXPECT_FALSE(server().unit_active("torvessan-live"));
      EXPECT_TRUE(engines.sim_running);
    }
    EXPECT_EQ(engines.calls, c.calls);
    EXPECT_FALSE(load_install_note(data_dir)) << "the outcome is known";
    EXPECT_EQ(log().find("tok-after-the-cut"), std::string::npos);
    never_two_live_bots();
  }

  // The server can't be asked for a while (here it refuses the key): the
  // bots stay stopped here, the note stays, a start here is refused; once
  // it answers, "Check again" finds the bots there.
  server().reset_state();
  const std::string key = read_text(data_dir / "server/id_ed25519.pub");
  server().authorize(key);
  std::remove((data_dir / "server/server.json").c_str());
  engines = {};
  const fs::path resources =
      scripted_installer(kCutLink + "cut_link; : >/home/.fixture/authorized_keys; " + kStartBots + "exit 0");
  Result<ServerInfo> unknown =
      run_server_install(ctx_with(resources, 3), parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("The connection to " + server().address() +
                                          " was lost during the install, so this app doesn't know yet whether your "
                                          "bots run there; they stay stopped on this computer until it does"))
      << unknown.error();
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});
  ASSERT_TRUE(load_install_note(data_dir));
  EXPECT_FALSE(load_server_info(data_dir, vm::testing::kProgram));
  EXPECT_NE(log().find("(3 of 3)"), std::string::npos) << log();
  Result<ServerInfo> again = run_server_install(ctx_with(resources, until_it_says),
                                                parse_server_address(server().address()), BringAccounts::Yes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), install_unresolved_message(server().address())) << "no second install meanwhile";
  ASSERT_TRUE(testing::wait_until("the units to start", [&] { return server().unit_active("torvessan-live"); }));
  never_two_live_bots();

  server().authorize(key);
  Result<Settled> resumed = run_server_resume(ctx_with(resources, 1));
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(resumed->place, BotsPlace::Server) << resumed->message;
  EXPECT_EQ(resumed->record->token, "tok-after-the-cut");
  EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram), resumed->record);
  EXPECT_FALSE(load_install_note(data_dir));
  // The install's log, shown beside the outcome, ends with what Check again found.
  EXPECT_TRUE(
      log().ends_with("    the server didn't say yet\n==> Check again: asking the server where the bots run\n"
                      "    the bots run on the server\n"))
      << log();
  EXPECT_EQ(run_server_resume(ctx_with(resources, 1)).error(), "no install is waiting to be checked");
  never_two_live_bots();
}

// A look at the server claims a run whose installer never started, so an
// upload of that run that arrives afterwards never starts it: the bots can't
// appear on the server once the app has started them here.
TEST_F(ServerInstall, ALookAtTheServerKeepsALateUploadFromStartingTheInstaller) {
  const InstallNote note{.host = server().address(),
                         .run = new_install_run(),
                         .version = "0.1.11",
                         .local_stopped = true,
                         .started_at = 1};
  Result<std::string> looked = run_remote(testing::server_folder_of(data_dir), testing::parsed_address(note.host),
                                          bots_probe(note), testing::kTestCommand);
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(read_bots_probe(*looked, note, 1).place, BotsPlace::Here) << *looked;

  const fs::path upload = home / "late-upload";
  write_text(upload / "install.sh", "touch /home/.fixture/late-installer-ran\n");
  const fs::path archive = home / "late.tgz";
  ASSERT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + upload.string() + "' .").c_str()), 0);
  std::optional<SpawnOptions> ssh =
      ssh_call(testing::server_folder_of(data_dir), testing::parsed_address(note.host),
               remote_install_command("127.0.0.1", false, note.run), testing::kTestCommand);
  Result<OwnedHandle> in = open_for_reading(archive);
  ASSERT_TRUE(in) << in.error();
  ssh->in = Stdio::from_file(std::move(in).value());
  ssh->out = Stdio::null();
  ssh->err = Stdio::null();
  Result<CapturedRun> ran = run_captured(std::move(*ssh));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->exit_code, 0);
  EXPECT_FALSE(fs::exists(server().root() / "late-installer-ran"));
}

// The probe's answer, read: which lines make the bots the server's, which
// leave it unknown.
TEST(InstallResume, ReadsWhereTheBotsRun) {
  const InstallNote note{
      .host = "root@203.0.113.7", .run = "abc", .version = "0.1.11", .local_stopped = true, .started_at = 1};
  const std::string found = "TORVESSAN_URL=https://203.0.113.7\nTORVESSAN_TOKEN=tok\nBOTS_PROBED\n";
  struct Case {
    const char* answer;
    BotsPlace place;
  } cases[] = {
      {"BOTS_PROBED\n", BotsPlace::Here},
      {"UNIT_UP torvessan-paper\n", BotsPlace::Unknown},                          // cut short
      {"RUN_ACTIVE\nUNIT_UP torvessan-live\nBOTS_PROBED\n", BotsPlace::Unknown},  // the installer works on
      {"UNIT_UP torvessan-live\nBOTS_PROBED\n", BotsPlace::Unknown},              // nothing to reach them by
      {"UNIT_UP torvessan-live\nTORVESSAN_URL=https://198.51.100.1\nTORVESSAN_TOKEN=tok\nBOTS_PROBED\n",
       BotsPlace::Unknown},  // an address the record may not have
  };
  for (const Case& c : cases) EXPECT_EQ(read_bots_probe(c.answer, note, 5).place, c.place) << c.answer;
  BotsFound server = read_bots_probe("UNIT_UP torvessan-paper\n" + found, note, 5);
  ASSERT_EQ(server.place, BotsPlace::Server);
  EXPECT_EQ(*server.record, (ServerInfo{.host = "root@203.0.113.7",
                                        .url = "https://203.0.113.7",
                                        .token = "tok",
                                        .version = "0.1.11",
                                        .installed_at = 5,
                                        .https_ok = false}));
}

}  // namespace
}  // namespace vm
