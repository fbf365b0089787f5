// The pure pieces of the remote-server feature: the typed address, the ssh
// invocation, the explanation of ssh's errors, the transcript reader, the
// account names and the staging copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server/account_files.h"
#include "server/install_output.h"
#include "server/server_address.h"
#include "server/server_reset.h"
#include "server/ssh_transport.h"
#include "shared/server_record.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(ServerAddress, AcceptsTheTypedForms) {
  struct Case {
    const char* typed;
    const char* user;
    const char* host;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"  ssh://203.0.113.7/  ", "root", "203.0.113.7", std::nullopt},
      {"ssh://ssh://203.0.113.7", "root", "203.0.113.7", std::nullopt},
      {"deploy@203.0.113.7:2222", "deploy", "203.0.113.7", 2222},
      {"203.0.113.7:+22", "root", "203.0.113.7", 22},
      {"203.0.113.7:0022", "root", "203.0.113.7", 22},
      {"203.0.113.7:0", "root", "203.0.113.7", 0},
      {"a.b_c-d@bots.example.com///", "a.b_c-d", "bots.example.com", std::nullopt},
      {"\u00a0203.0.113.7\u3000", "root", "203.0.113.7", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ServerAddress> a = parse_server_address(c.typed);
    ASSERT_TRUE(a) << c.typed << ": " << a.error();
    EXPECT_EQ(a->user, c.user) << c.typed;
    EXPECT_EQ(a->host, c.host) << c.typed;
    EXPECT_EQ(a->port, c.port) << c.typed;
  }
}

TEST(ServerAddress, RefusesWithTheSentenceForTheFirstBadPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "Type the server's address (its IP address, like 203.0.113.7)."},
      {"ssh://", "Type the server's address (its IP address, like 203.0.113.7)."},
      {" \t ", "Type the server's address (its IP address, like 203.0.113.7)."},
      {"203.0.113.7:", "'' isn't a port number"},
      {"203.0.113.7:65536", "'65536' isn't a port number"},
      {"203.0.113.7:-1", "'-1' isn't a port number"},
      {"203.0.113.7: 22", "' 22' isn't a port number"},
      {"fe80::1", "'fe80::1' doesn't look like a server address"},
      {"[::1]:22", "'[::1]:22' doesn't look like a server address"},
      {"bad_host:abc", "'abc' isn't a port number"},
      {"bad_host", "'bad_host' doesn't look like a server address"},
      {"@203.0.113.7", "'' doesn't look like a user name"},
      {"root@", "'' doesn't look like a server address"},
      {"root@@203.0.113.7", "'@203.0.113.7' doesn't look like a server address"},
      {"ro ot@203.0.113.7", "'ro ot' doesn't look like a user name"},
      // Nothing typed may reach ssh as one of its options.
      {"-oProxyCommand=touch", "'-oProxyCommand=touch' doesn't look like a server address"},
      {"-v", "'-v' doesn't look like a server address"},
      {"root@-v", "'-v' doesn't look like a server address"},
      {"-l@203.0.113.7", "'-l' doesn't look like a user name"},
      {"-F.@203.0.113.7", "'-F.' doesn't look like a user name"},
  };
  for (const auto& [typed, message] : cases) {
    Result<ServerAddress> a = parse_server_address(typed);
    ASSERT_FALSE(a) << typed;
    EXPECT_EQ(a.error(), message) << typed;
  }
}

TEST(SshCommand, HasTheFixedArgumentListBeforeTheRemoteCommand) {
  testing::TempDir dir;
  Result<SpawnOptions> plain = ssh_command(dir.path(), "203.0.113.7");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->program, "ssh");
  const fs::path server = dir.path() / "server";
  std::vector<std::string> expected = {"-i",
                                       (server / "id_ed25519").string(),
                                       "-o",
                                       "IdentitiesOnly=yes",
                                       "-o",
                                       "BatchMode=yes",
                                       "-o",
                                       "ConnectTimeout=20",
                                       "-o",
                                       "ServerAliveInterval=15",
                                       "-o",
                                       "ServerAliveCountMax=8",
                                       "-o",
                                       "StrictHostKeyChecking=accept-new",
                                       "-o",
                                       "LogLevel=ERROR",
                                       "-o",
                                       "UserKnownHostsFile=" + (server / "known_hosts").string(),
                                       "root@203.0.113.7"};
  EXPECT_EQ(plain->args.size(), 19u);
  EXPECT_EQ(plain->args, expected);

  Result<SpawnOptions> with_port = ssh_command(dir.path(), "ssh://deploy@203.0.113.7:0022/");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->args.size(), 21u);
  EXPECT_EQ(with_port->args[18], "-p");
  EXPECT_EQ(with_port->args[19], "22");
  EXPECT_EQ(with_port->args[20], "deploy@203.0.113.7");

  // A data folder with a blank or a "%" still names the app's own known hosts.
  testing::TempDir odd_parent;
  const fs::path odd = odd_parent / "My 100% Data";
  Result<SpawnOptions> odd_call = ssh_command(odd, "203.0.113.7");
  ASSERT_TRUE(odd_call);
  EXPECT_EQ(odd_call->args[1], (odd_parent / "My 100% Data/server/id_ed25519").string());
  EXPECT_EQ(odd_call->args[17],
            "UserKnownHostsFile=\"" + (odd_parent / "My 100%% Data/server/known_hosts").string() + "\"");

  Result<SpawnOptions> bad = ssh_command(dir.path(), "fe80::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'fe80::1' doesn't look like a server address");
}

TEST(ExplainSshError, PicksTheFirstMatchingRow) {
  const std::string key_row = "The server refused this app's key.";
  const std::pair<const char*, std::string> cases[] = {
      {"Permission denied (publickey).", key_row},
      {"ssh: connect to host 203.0.113.7 port 22: Connection timed out",
       "Couldn't reach the server. Check the address, and that it's switched on."},
      {"connect to host x: No route to host",
       "Couldn't reach the server. Check the address, and that it's switched on."},
      {"Network is unreachable", "Couldn't reach the server. Check the address, and that it's switched on."},
      {"ssh: connect to host 127.0.0.1 port 9: Connection refused",
       "The server is on but isn't accepting SSH yet. A brand-new server can take a minute \u2014 try again shortly."},
      {"ssh: Could not resolve hostname nowhere: Name or service not known",
       "That address doesn't exist. Copy the IP address from your server's page."},
      {"Host key verification failed.",
       "The server at that address isn't the one this app set up before (it was rebuilt or the address was reused). "
       "Use Forget this server, then install again."},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@",
       "The server at that address isn't the one this app set up before (it was rebuilt or the address was reused). "
       "Use Forget this server, then install again."},
      {"  kex_exchange_identification: read: Connection reset\n",
       "The server said: kex_exchange_identification: read: Connection reset"},
      {"PERMISSION DENIED and then it timed out", key_row},
      {" \n\t", "The server connection dropped."},
  };
  for (const auto& [text, message] : cases) {
    std::string got = explain_ssh_error(text);
    EXPECT_EQ(got.substr(0, message.size()), message) << text;
  }
  EXPECT_NE(explain_ssh_error("Permission denied").find("/root/.ssh/authorized_keys."), std::string::npos);
}

TEST(InstallOutput, FindKeyValueLineTakesTheLastLineAndTrims) {
  const std::string text = "TORVESSAN_URL=https://a\r\nnoise\nTORVESSAN_URL= https://b \r\nTORVESSAN_URLX=c\n";
  EXPECT_EQ(find_key_value_line(text, "TORVESSAN_URL"), "https://b");
  EXPECT_EQ(find_key_value_line(text, "TORVESSAN_TOKEN"), std::nullopt);
  EXPECT_EQ(find_key_value_line(" TORVESSAN_URL=x", "TORVESSAN_URL"), std::nullopt);
  EXPECT_EQ(find_key_value_line("TORVESSAN_URL=", "TORVESSAN_URL"), "");
}

TEST(InstallOutput, ReadsTheTranscript) {
  const RemoteEnding ok{.os_error = std::nullopt, .exit_zero = true};
  const RemoteEnding failed{.os_error = std::nullopt, .exit_zero = false};

  InstallOutcome good = parse_install_output(
      "==> go\nTORVESSAN_SERVICES_STARTED\nTORVESSAN_URL=https://203.0.113.7\r\nTORVESSAN_TOKEN=tok\n"
      "TORVESSAN_HTTPS= 1 \n",
      "  root@203.0.113.7  ", "0.1.11", ok, 42);
  ASSERT_TRUE(good.server);
  EXPECT_FALSE(good.error);
  EXPECT_EQ(*good.server, (ServerInfo{.host = "root@203.0.113.7",
                                      .url = "https://203.0.113.7",
                                      .token = "tok",
                                      .version = "0.1.11",
                                      .installed_at = 42,
                                      .https_ok = true}));
  EXPECT_TRUE(good.services_started);
  EXPECT_FALSE(good.services_stopped);

  InstallOutcome both =
      parse_install_output("TORVESSAN_SERVICES_STARTED\nTORVESSAN_SERVICES_STOPPED\n", "h", "v", failed, 0);
  EXPECT_FALSE(both.services_started);
  EXPECT_TRUE(both.services_stopped);

  EXPECT_FALSE(parse_install_output("TORVESSAN_URL=https://x\nTORVESSAN_TOKEN=\n", "h", "v", ok, 0).server);
  InstallOutcome empty_url =
      parse_install_output("TORVESSAN_URL=\nTORVESSAN_TOKEN=t\nTORVESSAN_HTTPS=yes\n", "h", "v", ok, 0);
  ASSERT_TRUE(empty_url.server);
  EXPECT_EQ(empty_url.server->url, "");
  EXPECT_FALSE(empty_url.server->https_ok);

  // Exit 0 without address and token fails with the last ERROR line...
  InstallOutcome no_record = parse_install_output("ERROR: first\nERROR: second\nmore\n", "h", "v", ok, 0);
  EXPECT_FALSE(no_record.server);
  EXPECT_EQ(no_record.error, "second");
  // ...a non-zero exit with a record fails too...
  EXPECT_EQ(parse_install_output("TORVESSAN_URL=u\nTORVESSAN_TOKEN=t\nERROR: \n", "h", "v", failed, 0).error, "");
  // ...and without an ERROR line the last three lines are explained.
  EXPECT_EQ(parse_install_output("a\nb\nPermission denied\nc\n", "h", "v", failed, 0).error->substr(0, 34),
            "The server refused this app's key.");
  EXPECT_EQ(parse_install_output("one\ntwo\nthree\nfour\n", "h", "v", failed, 0).error,
            "The server said: two\nthree\nfour");
  EXPECT_EQ(parse_install_output("", "h", "v", failed, 0).error, "The server connection dropped.");
  // The token line never becomes part of an error text.
  EXPECT_EQ(parse_install_output("x\nTORVESSAN_URL=u\nTORVESSAN_TOKEN=secret-token\n", "h", "v", failed, 0).error,
            "The server said: x\nTORVESSAN_URL=u");

  InstallOutcome no_ssh = parse_install_output("TORVESSAN_URL=u\nTORVESSAN_TOKEN=t\n", "h", "v",
                                               {.os_error = "gone (os error 2)", .exit_zero = false}, 0);
  EXPECT_EQ(no_ssh.error,
            "couldn't run ssh (gone (os error 2)). This computer needs the OpenSSH client (on Debian, the package "
            "openssh-client).");
}

TEST(AccountFiles, NamesListAndStagingCopy) {
  const std::vector<std::string> eleven = {"sarnith_paper_signals.db",
                                           "sarnith_paper_signals.db-wal",
                                           "sarnith_paper_signals.db-shm",
                                           "sarnith_signals.db",
                                           "sarnith_signals.db-wal",
                                           "sarnith_signals.db-shm",
                                           "sarnith_paper_state.json",
                                           "sarnith_state.json",
                                           "sarnith_paper_config.json",
                                           "sarnith_config.json",
                                           "paper_balance"};
  EXPECT_EQ(account_file_variants(account_base_names()), eleven);

  testing::TempDir data, app_data;
  for (const char* name : {"paper_balance", "sarnith_signals.db-shm", "sarnith_state.json", "unrelated.db"})
    testing::write_text(data / name, "x");
  fs::create_directories(app_data / "configured");
  EXPECT_EQ(list_account_files(data.path(), app_data.path()),
            (std::vector<fs::path>{data / "sarnith_signals.db-shm", data / "sarnith_state.json", data / "paper_balance",
                                   app_data / "configured"}));
  EXPECT_FALSE(credentials_file_present(app_data.path()));
  testing::write_text(app_data / "credentials.json", "{}");
  EXPECT_TRUE(credentials_file_present(app_data.path()));

  testing::TempDir src, out;
  testing::write_text(src / "install.sh", "echo hi");
  testing::write_text(src / "app/sarnith.py", "print()");
  testing::write_text(src / "app/__pycache__/sarnith.pyc", "junk");
  testing::write_text(src / ".DS_Store", "junk");
  testing::write_text(src / "webui/js/.DS_Store", "junk");
  testing::write_text(src / "webui/index.html", "<html>");
  fs::create_directory_symlink(src / "webui", src / "ui-link");
  ASSERT_TRUE(copy_tree(src.path(), out / "upload"));
  EXPECT_EQ(testing::read_text(out / "upload/app/sarnith.py"), "print()");
  EXPECT_EQ(testing::read_text(out / "upload/ui-link/index.html"), "<html>");
  EXPECT_FALSE(fs::symlink_status(out / "upload/ui-link").type() == fs::file_type::symlink);
  EXPECT_FALSE(fs::exists(out / "upload/app/__pycache__"));
  EXPECT_FALSE(fs::exists(out / "upload/.DS_Store"));
  EXPECT_FALSE(fs::exists(out / "upload/webui/js/.DS_Store"));
  EXPECT_TRUE(fs::is_directory(out / "upload/webui/js"));

  Result<void> missing = copy_tree(src / "nope", out / "other");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(ServerReset, AmountTextIsPlainDecimal) {
  const std::pair<double, const char*> cases[] = {
      {250, "250"}, {0.5, "0.5"}, {2.5e2, "250"}, {1e21, "1000000000000000000000"}, {1234.25, "1234.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(amount_text(value), text) << value;
  EXPECT_NE(server_reset_script(250).find("sh \"$now\" '250';"), std::string::npos);
}

}  // namespace
}  // namespace vm
