// The reference installer against a real sshd, with files planted in the
// places it runs as root in: the web server's configuration, the units and
// their drop-ins, the service account and the bots' home. What someone else
// made there is refused (before anything changes where it can be) or
// replaced, never taken over.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "server/install_log.h"
#include "server/server_install.h"
#include "tests/server/server_test_support.h"
#include "tests/support/server_access.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ServerInstaller : public testing::ServerTest {
 protected:
  // The build's installer, with the reference engine when this tree has it.
  fs::path installer() {
    const fs::path source = fs::path(VELMARIN_TEST_SOURCE_DIR) / "resources/server";
    const fs::path dir = home / "resources/server";
    fs::create_directories(dir / "app");
    fs::copy_file(source / "install.sh", dir / "install.sh", fs::copy_options::overwrite_existing);
    if (fs::exists(source / "app/sarnith.py"))
      fs::copy_file(source / "app/sarnith.py", dir / "app/sarnith.py", fs::copy_options::overwrite_existing);
    else write_text(dir / "app/sarnith.py", "print('engine')\n");
    return dir;
  }

  Result<ServerInfo> install() {
    return run_server_install(command_deps(installer()), parse_server_address(server().address()), BringAccounts::No);
  }

  std::string log() { return read_text(install_log_path(testing::server_folder_of(data_dir))); }

  fs::path sysroot(const std::string& path) const { return server_->sysroot() / path; }
  // Where the installer's files are on the server (TORVESSAN_SYSROOT there).
  static std::string inside(const std::string& path) { return "/home/.fixture/sysroot/" + path; }

  // Nothing on the server was changed: no program call was made (the
  // fixture's systemctl, useradd and caddy note each call), no service
  // user, no unit, no program.
  void expect_nothing_changed() {
    EXPECT_EQ(server().systemctl_calls(), "");
    EXPECT_EQ(read_text(server().root() / "passwd").find("\ntorvessan:x:64123:"), std::string::npos);
    EXPECT_FALSE(fs::exists(sysroot("etc/systemd/system/torvessan-live.service")));
    EXPECT_FALSE(fs::exists(sysroot("opt/torvessan")));
    EXPECT_FALSE(fs::exists(sysroot("etc/torvessan")));
  }

  // A file of root's at /home/.fixture/victim/NAME on the server.
  std::string victim(const std::string& name, const std::string& text) {
    write_text(server().root() / "victim" / name, text);
    return "/home/.fixture/victim/" + name;
  }
};

// The command that compares a file with what its package installed.
bool packaged_unchanged(const std::string& package, const fs::path& file) {
  const std::string command = "test \"$(md5sum <'" + file.string() +
                              "' | cut -d' ' -f1)\" = \"$(dpkg-query -W -f='${Conffiles}\\n' " + package +
                              " 2>/dev/null | awk '$1 == \"" + file.string() + "\" { print $2 }')\"";
  return std::system(command.c_str()) == 0;
}

// A Caddyfile that serves a site of the user's stays as it is, and so does
// everything else: the install stops before it changes anything and names
// the file. One the installer wrote, one that serves nothing and the caddy
// package's own untouched one are the installer's to replace.
TEST_F(ServerInstaller, AWebConfigurationThatServesOtherSitesIsLeftAsItIs) {
  const fs::path caddyfile = sysroot("etc/caddy/Caddyfile");
  const std::string refusal = inside("etc/caddy/Caddyfile") +
                              " is a web configuration the installer didn't write, and replacing it would take the "
                              "sites it serves offline, so nothing was changed; move those sites to a server of their "
                              "own (or empty the file), then install again.";
  const std::string blog = "# my blog\nblog.example.com {\n\troot * /srv/blog\n\tfile_server\n}\n";
  struct Taken {
    const char* name;
    std::function<void()> plant;
    fs::path holder;  // what holds the configuration, as this process sees it
  } taken[] = {
      {"a site of the user's", [&] { write_text(caddyfile, blog); }, caddyfile},
      {"a link to a configuration elsewhere",
       [&] {
         fs::create_directories(caddyfile.parent_path());
         fs::create_symlink(victim("Caddyfile", blog), caddyfile);
       },
       server().root() / "victim/Caddyfile"},
  };
  for (const Taken& c : taken) {
    SCOPED_TRACE(c.name);
    server().reset_state();
    c.plant();
    Result<ServerInfo> refused = install();
    ASSERT_FALSE(refused) << log();
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(read_text(c.holder), blog);
    EXPECT_EQ(fs::is_symlink(caddyfile), c.holder != caddyfile);
    EXPECT_FALSE(fs::exists(sysroot("etc/caddy/Caddyfile.before-torvessan")));
    expect_nothing_changed();
    EXPECT_TRUE(engines.calls.empty());
  }

  struct Free {
    const char* name;
    std::string text;  // empty: no file
    bool kept;         // kept as Caddyfile.before-torvessan
  };
  std::vector<Free> free = {
      {"no configuration", "", false},
      {"one the installer wrote",
       "# Written by the Torvessan installer; running it again rewrites this file.\nx {\n}\n", false},
      {"one that serves nothing", "# nothing here yet\n\n   # really\n", true},
  };
  if (fs::exists("/etc/caddy/Caddyfile") && packaged_unchanged("caddy", "/etc/caddy/Caddyfile"))
    free.push_back({"the caddy package's own", read_text("/etc/caddy/Caddyfile"), true});
  for (const Free& c : free) {
    SCOPED_TRACE(c.name);
    server().reset_state();
    std::error_code ec;
    fs::remove(data_dir / "server/server.json", ec);
    if (!c.text.empty()) write_text(caddyfile, c.text);
    Result<ServerInfo> installed = install();
    ASSERT_TRUE(installed) << installed.error() << "\n" << log();
    EXPECT_NE(read_text(caddyfile).find("https://127.0.0.1 {"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(caddyfile));
    if (c.kept) {
      EXPECT_EQ(read_text(sysroot("etc/caddy/Caddyfile.before-torvessan")), c.text);
    }
  }
}

// A unit file that is a link is replaced, not written through; a drop-in
// beside a unit, which the installer never writes, and a service account
// that is not the program's own stop the install before anything changes.
TEST_F(ServerInstaller, PlantedUnitsDropInsAndAccountsAreNotTakenOver) {
  const std::string root_unit = victim("unit", "root's own unit\n");
  fs::create_directories(sysroot("etc/systemd/system"));
  fs::create_symlink(root_unit, sysroot("etc/systemd/system/torvessan-live.service"));
  Result<ServerInfo> installed = install();
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();
  EXPECT_EQ(read_text(server().root() / "victim/unit"), "root's own unit\n");
  EXPECT_FALSE(fs::is_symlink(sysroot("etc/systemd/system/torvessan-live.service")));
  EXPECT_NE(read_text(sysroot("etc/systemd/system/torvessan-live.service")).find("\nUser=torvessan\n"),
            std::string::npos);

  struct DropIn {
    const char* folder;
  } dropins[] = {{"etc/systemd/system/torvessan-paper.service.d"},
                 {"etc/systemd/system/torvessan-.service.d"},
                 {"run/systemd/system/torvessan-live.service.d"}};
  for (const DropIn& c : dropins) {
    SCOPED_TRACE(c.folder);
    server().reset_state();
    write_text(sysroot(c.folder) / "override.conf", "[Service]\nUser=root\n");
    Result<ServerInfo> refused = install();
    ASSERT_FALSE(refused) << log();
    EXPECT_EQ(refused.error(), inside(c.folder) +
                                   "/override.conf changes how the bots' services run and the installer didn't write "
                                   "it, so nothing was changed; remove it, then install again.");
    EXPECT_EQ(read_text(sysroot(c.folder) / "override.conf"), "[Service]\nUser=root\n");
    expect_nothing_changed();
  }

  struct Account {
    const char* name;
    std::string passwd, group;  // lines added
    std::string why;
  } accounts[] = {
      {"a person's, with a login shell", "torvessan:x:4300:4300:Tor Vessan,,,:/home/torvessan:/bin/bash\n",
       "torvessan:x:4300:\n", "it has the login shell /bin/bash"},
      {"root's uid", "torvessan:x:0:0::/home/torvessan:/usr/sbin/nologin\n", "", "it has uid 0, root's"},
      {"in the sudo group", "torvessan:x:4300:4300::/home/torvessan:/usr/sbin/nologin\n",
       "torvessan:x:4300:\nsudo:x:4390:torvessan\n", "it is in other groups too: sudo"},
      {"with another group", "torvessan:x:4300:4390::/home/torvessan:/usr/sbin/nologin\n", "staff2:x:4390:\n",
       "its group is 'staff2', not its own"},
      {"sharing its group", "torvessan:x:4300:4300::/home/torvessan:/usr/sbin/nologin\n", "torvessan:x:4300:alice\n",
       "other accounts are in its group: alice"},
  };
  for (const Account& c : accounts) {
    SCOPED_TRACE(c.name);
    server().reset_state();
    std::string groups = read_text(server().root() / "group");
    if (c.group.find("sudo:") != std::string::npos) {
      // The sudo group of this machine's copy, with the account in it.
      std::string kept;
      std::istringstream lines(groups);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("sudo:", 0) != 0) kept += line + "\n";
      groups = kept;
    }
    std::ofstream(server().root() / "group", std::ios::binary | std::ios::trunc) << groups << c.group;
    std::ofstream(server().root() / "passwd", std::ios::binary | std::ios::app) << c.passwd;
    Result<ServerInfo> refused = install();
    ASSERT_FALSE(refused) << log();
    EXPECT_EQ(refused.error(), "the server already has an account 'torvessan' that isn't the bots' own (" + c.why +
                                   "), so nothing was changed; remove or rename that account, then install again.");
    EXPECT_EQ(server().systemctl_calls(), "");
    EXPECT_FALSE(fs::exists(sysroot("etc/systemd/system/torvessan-live.service")));
  }
}

// The bots' home on a server where another account made it, or left files
// in it: what that account owns, and a file with a second name elsewhere, is
// refused and keeps its owner; the bots' own files that others could read
// become theirs alone.
TEST_F(ServerInstaller, FilesInTheBotsHomeThatAnotherAccountMadeAreNotTakenOver) {
  const fs::path data = server().data_dir();
  const uid_t other = 4242, bots = testing::SshServer::kServiceUid;
  auto own = [&](const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; };
  auto prepared = [&](uid_t folder_owner) {
    server().reset_state();
    fs::create_directories(data);
    own(server().torvessan_home(), bots);
    own(data, folder_owner);
  };
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // answers the planted file
    std::string refusal;
  } cases[] = {
      {"a data folder of another account's",
       [&] {
         prepared(other);
         fs::permissions(data, fs::perms::all);
         return data;
       },
       "/home/torvessan/data belongs to another account (uid 4242), not to 'torvessan', so the installer didn't take "
       "it over; move it out of /home/torvessan, then install again."},
      {"the exchange key of another account's, writable by all",
       [&] {
         prepared(bots);
         write_text(data / "credentials.json", "{\"key\":\"theirs\"}");
         fs::permissions(data / "credentials.json", fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::group_write |
                                                        fs::perms::others_read | fs::perms::others_write);
         own(data / "credentials.json", other);
         return data / "credentials.json";
       },
       "/home/torvessan/data/credentials.json belongs to another account (uid 4242), not to 'torvessan', so the "
       "installer didn't take it over; move it out of /home/torvessan, then install again."},
      {"a database with a second name elsewhere",
       [&] {
         prepared(bots);
         write_text(data / "sarnith_signals.db", "db");
         own(data / "sarnith_signals.db", bots);
         fs::create_hard_link(data / "sarnith_signals.db", server().root() / "tmp/second-name");
         return data / "sarnith_signals.db";
       },
       "/home/torvessan/data/sarnith_signals.db has 2 names on the server (hard links), so another account could "
       "reach the bots' data through one of them; move it out of /home/torvessan, then install again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    Result<ServerInfo> refused = install();
    ASSERT_FALSE(refused) << log();
    EXPECT_EQ(refused.error(), c.refusal);
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(fs::exists(sysroot("etc/systemd/system/torvessan-live.service")));
    EXPECT_TRUE(engines.calls.empty());
  }

  // The bots' own file that all may read and write becomes theirs alone; a
  // second name within their folder (as a write through a temporary name
  // may leave it) reaches no one else.
  prepared(bots);
  write_text(data / "sarnith_config.json", "{}");
  own(data / "sarnith_config.json", bots);
  fs::permissions(data / "sarnith_config.json", fs::perms::all);
  fs::create_hard_link(data / "sarnith_config.json", data / "sarnith_config.json.tmp-7");
  Result<ServerInfo> installed = install();
  ASSERT_TRUE(installed) << installed.error() << "\n" << log();
  struct stat st {};
  ASSERT_EQ(::lstat((data / "sarnith_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(st.st_uid, bots);
}

}  // namespace
}  // namespace vm
