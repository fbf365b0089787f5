// The pure pieces of the remote-server feature: the typed address, the ssh
// invocation, the explanation of ssh's errors, the transcript reader, the
// account names, the staging copy and the reader of a move back's archive.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "platform/base64.h"
#include "platform/files.h"
#include "server/account_archive.h"
#include "server/account_files.h"
#include "server/install_log.h"
#include "server/install_output.h"
#include "server/install_transcript.h"
#include "server/server_reset.h"
#include "server/ssh_transport.h"
#include "shared/server_address.h"
#include "shared/server_certificate.h"
#include "shared/server_record.h"
#include "tests/support/server_access.h"
#include "tests/support/tar_archive.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(AccountArchive, SizesAsSentencesWriteThem) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {3ull << 20, "3 MiB"},
      {(7ull << 20) + (1ull << 19), "7.5 MiB"},
      {(1ull << 30) - 1, "1023.9 MiB"},
      {(2ull << 30) + (64ull << 20), "2 GiB"},
      {6ull << 30, "6 GiB"},
      {5ull << 40, "5 TiB"},
      {5000ull << 40, "5000 TiB"},
  };
  for (const auto& [bytes, words] : cases) EXPECT_EQ(size_words(bytes), words) << bytes;
}

// What tar would leave is what comes home: the later of two members of one
// name, a later link in place of a file, a sparse file whole to its end.
TEST(AccountArchive, UnpacksWhatTarWouldLeave) {
  testing::TempDir dir;
  const fs::path build = dir / "build";
  fs::create_directories(build);
  testing::write_text(build / "a", "first");
  testing::write_text(build / "b", "second");
  testing::write_text(build / "sarnith_state.json", "state");
  fs::create_symlink("/etc/passwd", build / "state-link");
  testing::write_text(build / "sarnith_signals.db-shm", "");
  fs::resize_file(build / "sarnith_signals.db-shm", 100000);  // a hole only
  const fs::path archive = dir / "accounts.tgz";
  const std::string pack = "cd '" + build.string() + "' && tar --sparse -czf '" + archive.string() +
                           "' --transform 's,^[ab]$,paper_balance,;s,^state-link$,sarnith_state.json,' a b "
                           "sarnith_state.json state-link sarnith_signals.db-shm";
  ASSERT_EQ(std::system(pack.c_str()), 0);

  const std::vector<std::string> names = account_file_variants(account_base_names());
  const ArchiveBounds bounds{.archive_bytes = 1 << 20, .file_bytes = 1 << 20, .total_bytes = 1 << 20, .spare_bytes = 0};
  Result<ArchiveListing> listing = list_account_archive(archive, names, bounds);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->arrived, (std::set<std::string>{"paper_balance", "sarnith_state.json", "sarnith_signals.db-shm"}));
  EXPECT_EQ(listing->plain, (std::set<std::string>{"paper_balance", "sarnith_signals.db-shm"}));
  EXPECT_EQ(listing->plain_bytes, 6u + 100000u);

  const fs::path into = dir / "into";
  fs::create_directories(into);
  Result<DiskRoom> room = check_room_for(into, *listing, bounds);
  ASSERT_TRUE(room) << room.error();
  Result<void> unpacked = unpack_account_archive(archive, *listing, into, *room, bounds);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(testing::read_text(into / "paper_balance"), "second");
  EXPECT_FALSE(fs::exists(fs::symlink_status(into / "sarnith_state.json")));
  const std::string sparse = testing::read_text(into / "sarnith_signals.db-shm");
  EXPECT_EQ(sparse.size(), 100000u);
  EXPECT_EQ(sparse.find_first_not_of('\0'), std::string::npos);
}

// A sparse member's header may declare a few bytes while its data holds
// many: the room found for what the listing declared is counted against
// what is written, so unpacking stops before the disk keeps less free than
// a move back leaves; with room enough the member comes home whole, as tar
// would unpack it. The disk's free figure is the test's own.
TEST(AccountArchive, WhatASparseMemberWritesCountsAgainstTheRoom) {
  testing::TempDir dir;
  const fs::path archive = dir / "accounts.tar";
  constexpr std::uint64_t kMiB = 1 << 20;
  testing::write_text(archive, testing::lying_sparse_tar("sarnith_signals.db", 10, 3 * kMiB));
  const std::vector<std::string> names = account_file_variants(account_base_names());
  for (std::uint64_t free : {2 * kMiB, 8 * kMiB}) {
    SCOPED_TRACE(size_words(free) + " free");
    const ArchiveBounds bounds{.archive_bytes = 64 * kMiB,
                               .file_bytes = 64 * kMiB,
                               .total_bytes = 64 * kMiB,
                               .spare_bytes = kMiB,
                               .free_bytes = [&](const fs::path&) -> Result<std::uint64_t> { return free; }};
    Result<ArchiveListing> listing = list_account_archive(archive, names, bounds);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->plain_bytes, 10u);
    Result<DiskRoom> room = check_room_for(dir.path(), *listing, bounds);
    ASSERT_TRUE(room) << room.error();
    EXPECT_EQ(room->bytes, free - kMiB);

    const fs::path into = dir / "into";
    fs::remove_all(into);
    fs::create_directories(into);
    Result<void> unpacked = unpack_account_archive(archive, *listing, into, *room, bounds);
    const std::uint64_t written = fs::file_size(into / "sarnith_signals.db");
    if (free < 4 * kMiB) {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error(),
                "there isn't room for the server's accounts on this computer: they unpack to more than they declared, "
                "and unpacking them would leave less than 1 MiB free on the disk of " +
                    dir.path().string());
      EXPECT_LE(written, room->bytes);
    } else {
      ASSERT_TRUE(unpacked) << unpacked.error();
      EXPECT_EQ(written, 3 * kMiB);
    }
  }
}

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

// How ssh itself reads an argument list, as far as the app's calls go:
// OpenSSH's flags that take a value, "-o" options by their lower-case name
// with the value split into words as a configuration line is (quotes and
// backslashes), and the first argument that is no option as the
// destination. Options are read again after the destination (ssh does),
// and what follows them is the remote command.
struct SshReading {
  std::string value_less_flags;                                          // "-A", "-X", "-v" ... by letter
  std::map<char, std::vector<std::string>> flags;                        // a flag that takes a value: its values
  std::map<std::string, std::vector<std::vector<std::string>>> options;  // "-o": name -> the words of each value
  std::optional<std::string> destination;
  std::vector<std::string> command;
  std::vector<std::string> faults;  // what ssh would refuse or misread
};

// The words of one configuration value, as ssh splits them.
std::vector<std::string> config_words(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // A backslash escapes a quote, a backslash, or outside quotes a blank;
    // before anything else it stays.
    const char next = i + 1 < value.size() ? value[i + 1] : 0;
    if (c == '\\' && (next == '"' || next == '\'' || next == '\\' || (quote == 0 && next == ' '))) {
      word += value[++i];
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

SshReading read_ssh_arguments(const std::vector<std::string>& args) {
  // The flags of ssh's getopt string that take a value.
  static constexpr std::string_view kTakesValue = "BDEFIJLOPQRSWbceilmopw";
  SshReading r;
  bool terminated = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!terminated && a == "--") {
      terminated = true;
      continue;
    }
    if (!terminated && a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        const char flag = a[k];
        if (kTakesValue.find(flag) == std::string_view::npos) {
          r.value_less_flags += flag;
          continue;
        }
        std::string value;
        if (k + 1 < a.size()) value = a.substr(k + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else r.faults.push_back(std::string("-") + flag + " without its value");
        if (flag == 'o') {
          const size_t end = value.find_first_of("= \t");
          std::string name = value.substr(0, end);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string rest = end == std::string::npos ? "" : value.substr(end + 1);
          r.options[name].push_back(config_words(rest));
        } else {
          r.flags[flag].push_back(value);
        }
        break;
      }
      continue;
    }
    if (!r.destination) {
      r.destination = a;
      continue;
    }
    r.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    break;
  }
  return r;
}

// A path as ssh opens it: its "%" tokens expanded. Only "%%" may stand in
// the app's paths; any other token would name something else.
std::string expand_percent(const std::string& path, std::vector<std::string>& faults) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
    } else if (i + 1 < path.size() && path[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      faults.push_back("an ssh token in '" + path + "'");
    }
  }
  return out;
}

TEST(SshCommand, SshReadsTheAppsKeyKnownHostsAndSafeOptionsWhateverTheFolderOrAddress) {
  testing::TempDir parent;
  struct Address {
    const char* typed;
    std::string user;
    std::string host;
    std::optional<std::string> port;
  };
  const Address addresses[] = {
      {"203.0.113.7", "root", "203.0.113.7", std::nullopt},
      {"ssh://deploy@203.0.113.7:0022/", "deploy", "203.0.113.7", "22"},
      {"a.b_c-d@bots.example.com:2222", "a.b_c-d", "bots.example.com", "2222"},
  };
  // Blanks, ssh's own tokens ("%d" is the home folder, "%%" its escape),
  // quotes and backslashes in the data folder's name.
  for (const char* folder : {"plain", "My 100% Data", "My %d 100%% Data", "quote\" and back\\slash", "tab\there"}) {
    const fs::path data_dir = parent / folder;
    const fs::path key = data_dir / "server" / "id_ed25519";
    const fs::path known_hosts = data_dir / "server" / "known_hosts";
    for (const Address& address : addresses) {
      const std::string where = std::string(folder) + " / " + address.typed;
      const std::string destination = address.user + "@" + address.host;
      const SpawnOptions call =
          ssh_command(testing::server_folder_of(data_dir), testing::parsed_address(address.typed));
      EXPECT_EQ(call.program, "ssh");
      SshReading r = read_ssh_arguments(call.args);

      // The destination comes last, and nothing of it or before it reads as
      // an extra option or a remote command.
      EXPECT_EQ(r.destination, destination) << where;
      EXPECT_TRUE(r.command.empty()) << where;
      EXPECT_EQ(call.args.back(), destination) << where;
      // No forwarding, no tunnel, no proxy, no other configuration file:
      // only the key, the "-o" options and the port.
      EXPECT_EQ(r.value_less_flags, "") << where;
      for (const auto& [flag, values] : r.flags) EXPECT_TRUE(flag == 'i' || flag == 'p') << where << ": -" << flag;
      EXPECT_EQ(r.flags.contains('p') ? std::optional(r.flags['p']) : std::nullopt,
                address.port ? std::optional(std::vector<std::string>{*address.port}) : std::nullopt)
          << where;

      // Each option once (ssh keeps the first value), with one value.
      std::map<std::string, std::string> option;
      for (const auto& [name, values] : r.options) {
        ASSERT_EQ(values.size(), 1u) << where << ": " << name << " given twice";
        ASSERT_EQ(values[0].size(), 1u) << where << ": " << name << " split into " << values[0].size() << " words";
        option[name] = values[0][0];
      }
      // The app's key alone: ssh offers no other key of the user's.
      std::vector<std::string> identities = r.flags['i'];
      if (option.contains("identityfile")) identities.push_back(option["identityfile"]);
      ASSERT_EQ(identities.size(), 1u) << where;
      EXPECT_EQ(expand_percent(identities[0], r.faults), key.string()) << where;
      EXPECT_EQ(option["identitiesonly"], "yes") << where;
      // The app's own known hosts, whose keys it takes on first contact and
      // holds to after; a changed key is refused.
      ASSERT_TRUE(option.contains("userknownhostsfile")) << where;
      EXPECT_EQ(expand_percent(option["userknownhostsfile"], r.faults), known_hosts.string()) << where;
      EXPECT_EQ(option["stricthostkeychecking"], "accept-new") << where;
      // Never a prompt: no password, no passphrase, no question about a key.
      EXPECT_EQ(option["batchmode"], "yes") << where;
      // A server that isn't there, or stops answering, ends the call.
      EXPECT_EQ(option["connecttimeout"], "20") << where;
      EXPECT_EQ(option["serveraliveinterval"], "15") << where;
      EXPECT_EQ(option["serveralivecountmax"], "8") << where;
      // Only ssh's errors reach its error output, which is explained to the user.
      EXPECT_EQ(option["loglevel"], "ERROR") << where;
      std::set<std::string> names;
      for (const auto& [name, value] : option) names.insert(name);
      const std::set<std::string> expected = {
          "batchmode",           "connecttimeout",      "identitiesonly",        "loglevel",
          "serveraliveinterval", "serveralivecountmax", "stricthostkeychecking", "userknownhostsfile"};
      names.erase("identityfile");
      EXPECT_EQ(names, expected) << where;
      // Every argument has been read as one of the above: no fault, no
      // command, no flag or option beyond the ones named.
      EXPECT_EQ(r.faults, std::vector<std::string>{}) << where;

      // The remote command is one argument after the destination, whoever
      // logs in, and ssh reads the same settings for it.
      const std::string line = "systemctl is-active sarnith-live";
      const RemoteJob job{.what = "a look at the bot", .limit = std::chrono::seconds(45)};
      const SpawnOptions remote =
          ssh_call(testing::server_folder_of(data_dir), testing::parsed_address(address.typed), line, job);
      SshReading rr = read_ssh_arguments(remote.args);
      EXPECT_EQ(rr.destination, destination) << where;
      ASSERT_EQ(rr.command.size(), 1u) << where;
      EXPECT_EQ(rr.command[0], with_root_rights(address.user, with_server_limit(line, job))) << where;
      const SshReading plain = read_ssh_arguments(call.args);
      EXPECT_EQ(rr.value_less_flags, plain.value_less_flags) << where;
      EXPECT_EQ(rr.flags, plain.flags) << where;
      EXPECT_EQ(rr.options, plain.options) << where;
      EXPECT_EQ(rr.faults, std::vector<std::string>{}) << where;
    }
  }

  Result<ServerAddress> bad = parse_server_address("fe80::1");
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
      // Something took the connection and never spoke SSH: it was reached.
      {"Connection timed out during banner exchange\nConnection to 203.0.113.7 port 22 timed out",
       "Something at that address took the connection but never answered as an SSH server. Check the address and the "
       "SSH port."},
      // ssh's note on a key it added to known_hosts is no failure of the server's.
      {"Warning: Permanently added '[203.0.113.7]:2222' (ED25519) to the list of known hosts.\r\n",
       "The server connection dropped."},
      {"Warning: Permanently added '203.0.113.7' (ED25519) to the list of known hosts.\nbash: line 1: nope\n",
       "The server said: bash: line 1: nope"},
      {" \n\t", "The server connection dropped."},
  };
  for (const auto& [text, message] : cases) {
    std::string got = explain_ssh_error(text);
    EXPECT_EQ(got.substr(0, message.size()), message) << text;
  }
  EXPECT_NE(explain_ssh_error("Permission denied").find("/root/.ssh/authorized_keys."), std::string::npos);
}

// A remote command that failed without an "ERROR: " line names what did
// not answer: ssh's own failure, a quiet connection, or the command there.
TEST(ExplainRemoteFailure, NamesWhatDidNotAnswer) {
  const RemoteJob job{.what = "restarting the live bot", .limit = std::chrono::seconds(150)};
  const std::string added = "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\n";
  struct Case {
    int exit_code;
    std::string err;
    std::string sentence;
  };
  const Case cases[] = {
      {255, "",
       "The server stopped answering while restarting the live bot (its SSH connection stayed quiet for 2 "
       "minutes), so this app stopped waiting."},
      {255, added,
       "The server stopped answering while restarting the live bot (its SSH connection stayed quiet for 2 "
       "minutes), so this app stopped waiting."},
      {1, "", "The server couldn't finish restarting the live bot, and said nothing about why."},
      {3, added, "The server couldn't finish restarting the live bot, and said nothing about why."},
      {1, "Job for torvessan-live.service failed.\n", "The server said: Job for torvessan-live.service failed."},
      {255, "Connection timed out during banner exchange\n",
       "Something at that address took the connection but never answered as an SSH server. Check the address and the "
       "SSH port."},
      {255, "ssh: connect to host 203.0.113.7 port 22: Connection refused\n",
       "The server is on but isn't accepting SSH yet. A brand-new server can take a minute \u2014 try again shortly."},
      {255, "client_loop: send disconnect: Broken pipe\n",
       "The server said: client_loop: send disconnect: Broken pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(explain_remote_failure(c.exit_code, c.err, job), c.sentence) << c.err;
}

TEST(RemoteJob, TheSentenceNamesTheJobAndItsLimit) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(1000), "1 second"},      {milliseconds(1500), "2 seconds"},     {milliseconds(45000), "45 seconds"},
      {milliseconds(90000), "90 seconds"},   {milliseconds(150000), "150 seconds"}, {milliseconds(180000), "3 minutes"},
      {milliseconds(1800000), "30 minutes"},
  };
  for (const auto& [limit, span] : cases)
    EXPECT_EQ(too_slow_message({.what = "restarting the live bot", .limit = limit}),
              std::string("The server didn't answer in time: restarting the live bot took longer than ") + span +
                  ", so this app stopped waiting.");
}

TEST(InstallOutput, FindKeyValueLineTakesTheLastLineAndTrims) {
  const std::string text = "TORVESSAN_URL=https://a\r\nnoise\nTORVESSAN_URL= https://b \r\nTORVESSAN_URLX=c\n";
  EXPECT_EQ(find_key_value_line(text, "TORVESSAN_URL"), "https://b");
  EXPECT_EQ(find_key_value_line(text, "TORVESSAN_TOKEN"), std::nullopt);
  EXPECT_EQ(find_key_value_line(" TORVESSAN_URL=x", "TORVESSAN_URL"), std::nullopt);
  EXPECT_EQ(find_key_value_line("TORVESSAN_URL=", "TORVESSAN_URL"), "");
}

// A bare address's certificate, as the installer reports it on one line.
const std::string kCertificate =
    "MIIBoDCCAUagAwIBAgIUNrRZ/"
    "LKGFkKGpD4njqMgvKPuylwwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJMTI3LjAuMC4xMB4XDTI2MTIxNjE2NDAwMVoXDTI5MDMyMDE2NDAwMVowF"
    "DESMBAGA1UEAwwJMTI3LjAuMC4xMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE9de+GXKeI1ka+"
    "vMNs67L0rWJxptChLiSmHgvtC9oEdcKOrghptiHIFocUrS1oxakf3PJjF7Ivy8nzRgTEUkoRqN2MHQwHQYDVR0OBBYEFP2Z+2SQnzskVv/"
    "+ZX4ahgUlMU0wMB8GA1UdIwQYMBaAFP2Z+2SQnzskVv/+ZX4ahgUlMU0wMA8GA1UdEQQIMAaHBH8AAAEwDAYDVR0TAQH/"
    "BAIwADATBgNVHSUEDDAKBggrBgEFBQcDATAKBggqhkjOPQQDAgNIADBFAiEA5Vjf1voLZZLToR8XJ3wPCaPX9jrJwWhLzjMEJ39SdGACIBzi8Nz3"
    "UL0hEDHZAu0+TkJo0hBRVU/xQVMT+SkXlV5B";

TEST(InstallOutput, TheReportedCertificateGoesIntoTheRecord) {
  const RemoteEnding ok{.os_error = std::nullopt, .exit_zero = true};
  const std::string head = "TORVESSAN_URL=https://203.0.113.7\nTORVESSAN_TOKEN=tok\n";
  InstallOutcome made =
      parse_install_output(head + "TORVESSAN_CERT=bm90IHRoaXM=\nTORVESSAN_CERT= " + kCertificate + " \r\n",
                           testing::parsed_address("203.0.113.7"), "v", ok, 1);
  ASSERT_TRUE(made.server);
  EXPECT_EQ(made.server->certificate, certificate_pem_from_base64(kCertificate).value());
  EXPECT_EQ(certificate_der(made.server->certificate), base64_decode(kCertificate));

  // A name's certificate comes from a public authority: nothing to bind.
  // A line that is not one certificate binds nothing either, and the
  // install still stands.
  for (const std::string& tail :
       {std::string(""), std::string("TORVESSAN_CERT=\n"), std::string("TORVESSAN_CERT=bm90IGEgY2VydGlmaWNhdGU=\n"),
        "TORVESSAN_CERT=" + kCertificate + "\nTORVESSAN_CERT=%%\n"}) {
    InstallOutcome none = parse_install_output(head + tail, testing::parsed_address("203.0.113.7"), "v", ok, 1);
    ASSERT_TRUE(none.server) << tail;
    EXPECT_FALSE(none.error) << tail;
    EXPECT_EQ(none.server->certificate, "") << tail;
  }
}

TEST(InstallOutput, ReadsTheTranscript) {
  const RemoteEnding ok{.os_error = std::nullopt, .exit_zero = true};
  const RemoteEnding failed{.os_error = std::nullopt, .exit_zero = false};

  InstallOutcome good = parse_install_output(
      "==> go\nTORVESSAN_SERVICES_STARTED\nTORVESSAN_URL=https://203.0.113.7\r\nTORVESSAN_TOKEN=tok\n"
      "TORVESSAN_HTTPS= 1 \n",
      testing::parsed_address("  root@203.0.113.7  "), "0.1.11", ok, 42);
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

  InstallOutcome both = parse_install_output("TORVESSAN_SERVICES_STARTED\nTORVESSAN_SERVICES_STOPPED\n",
                                             testing::parsed_address("h"), "v", failed, 0);
  EXPECT_FALSE(both.services_started);
  EXPECT_TRUE(both.services_stopped);

  EXPECT_FALSE(
      parse_install_output("TORVESSAN_URL=https://x\nTORVESSAN_TOKEN=\n", testing::parsed_address("h"), "v", ok, 0)
          .server);
  InstallOutcome not_one = parse_install_output("TORVESSAN_URL=https://h\nTORVESSAN_TOKEN=t\nTORVESSAN_HTTPS=yes\n",
                                                testing::parsed_address("h"), "v", ok, 0);
  ASSERT_TRUE(not_one.server);
  EXPECT_FALSE(not_one.server->https_ok);

  // Exit 0 without address and token fails with the last ERROR line...
  InstallOutcome no_record =
      parse_install_output("ERROR: first\nERROR: second\nmore\n", testing::parsed_address("h"), "v", ok, 0);
  EXPECT_FALSE(no_record.server);
  EXPECT_EQ(no_record.error, "second");
  // ...a non-zero exit with a record fails too...
  EXPECT_EQ(parse_install_output("TORVESSAN_URL=https://h\nTORVESSAN_TOKEN=t\nERROR: \n", testing::parsed_address("h"),
                                 "v", failed, 0)
                .error,
            "");
  // ...and without an ERROR line the last three lines are explained.
  EXPECT_EQ(parse_install_output("a\nb\nPermission denied\nc\n", testing::parsed_address("h"), "v", failed, 0)
                .error->substr(0, 34),
            "The server refused this app's key.");
  EXPECT_EQ(parse_install_output("one\ntwo\nthree\nfour\n", testing::parsed_address("h"), "v", failed, 0).error,
            "The server said: two\nthree\nfour");
  // A server that says nothing is not quoted; its silence is named.
  EXPECT_EQ(parse_install_output("", testing::parsed_address("h"), "v", failed, 0).error,
            "The installer on the server failed without saying why.");
  EXPECT_EQ(parse_install_output("\n  \n", testing::parsed_address("h"), "v", ok, 0).error,
            "The installer on the server ended without reporting the bots' address, so nothing was set up.");
  // ssh's own failure after the installer's progress lines: the connection
  // was lost, not a sentence of the server's.
  const RemoteEnding lost{.os_error = std::nullopt, .exit_zero = false, .too_slow = std::nullopt, .ssh_failed = true};
  // Whatever ssh says once it had logged in (the upload may have arrived,
  // and the installer runs on without it), the outcome is the server's to
  // tell; what it says when it never logged in is the answer.
  const ServerAddress h = testing::parsed_address("h");
  for (const char* said : {"==> Installing Torvessan\n==> Starting the bots\n", "",
                           "==> Installing\nclient_loop: send disconnect: Connection timed out\n",
                           "Connection to 203.0.113.7 closed by remote host.\n"}) {
    const InstallOutcome outcome = parse_install_output(said, h, "v", lost, 0);
    EXPECT_EQ(outcome.error, "The connection to the server was lost during the install.") << said;
    EXPECT_TRUE(outcome.link_lost) << said;
  }
  for (const char* said :
       {"ssh: connect to host 203.0.113.7 port 22: Connection timed out\n",
        "root@203.0.113.7: Permission denied (publickey).\n",
        "ssh: connect to host 203.0.113.7 port 22: Connection refused\n", "Host key verification failed.\n"}) {
    const InstallOutcome outcome = parse_install_output(said, h, "v", lost, 0);
    EXPECT_FALSE(outcome.link_lost) << said;
    EXPECT_EQ(outcome.error, known_ssh_failure(said)) << said;
  }
  const RemoteEnding slow{.os_error = std::nullopt, .exit_zero = false, .too_slow = "too slow"};
  EXPECT_TRUE(parse_install_output("==> Installing\n", h, "v", slow, 0).link_lost);

  // The server's time limit ended the installer: the sentence says at which
  // step, and that the package manager was left to finish.
  const std::string ended =
      "ERROR: The server didn't finish in time: the install took longer than 24 minutes there, so the server ended it.";
  EXPECT_EQ(parse_install_output("TORVESSAN_INTERRUPTED=installing packages\n" + ended + "\n", h, "v", failed, 0).error,
            "The server didn't finish in time: the install took longer than 24 minutes there, so the server ended it "
            "while installing packages; the package manager was left to finish on its own, so install again in a few "
            "minutes.");
  EXPECT_EQ(
      parse_install_output("TORVESSAN_INTERRUPTED=Writing the bot services\n" + ended + "\n", h, "v", failed, 0).error,
      "The server didn't finish in time: the install took longer than 24 minutes there, so the server ended it "
      "while writing the bot services; install again to finish it.");
  EXPECT_EQ(parse_install_output("TORVESSAN_INTERRUPTED=x\nERROR: boom\n", h, "v", failed, 0).error, "boom");
  EXPECT_EQ(
      parse_install_output("==> Installing\nERROR: apt failed\n", testing::parsed_address("h"), "v", lost, 0).error,
      "apt failed");
  EXPECT_EQ(parse_install_output("==> Installing\nHost key verification failed.\n", testing::parsed_address("h"), "v",
                                 lost, 0)
                .error->substr(0, 48),
            "The server at that address isn't the one this ap");
  // A hostile server's text cannot turn the window's sentences around.
  EXPECT_EQ(parse_install_output("ERROR: disk \u202Elluf\u2028\u009B2J\u200Bnow\n", testing::parsed_address("h"), "v",
                                 failed, 0)
                .error,
            "disk lluf  2Jnow");
  EXPECT_EQ(parse_install_output("one\ntwo \u2067owt\u2069\n", testing::parsed_address("h"), "v", failed, 0).error,
            "The server said: one\ntwo owt");
  // The token line never becomes part of an error text.
  EXPECT_EQ(parse_install_output("x\nTORVESSAN_URL=https://h\nTORVESSAN_TOKEN=secret-token\n",
                                 testing::parsed_address("h"), "v", failed, 0)
                .error,
            "The server said: x\nTORVESSAN_URL=https://h");

  InstallOutcome no_ssh = parse_install_output("TORVESSAN_URL=u\nTORVESSAN_TOKEN=t\n", testing::parsed_address("h"),
                                               "v", {.os_error = "gone (os error 2)", .exit_zero = false}, 0);
  EXPECT_EQ(no_ssh.error,
            "couldn't run ssh (gone (os error 2)). This computer needs the OpenSSH client (on Debian, the package "
            "openssh-client).");
}

// The page sends the bots' token to the reported address and the window
// trusts the reported certificate for its host: only https at the host the
// user typed (which is also the installer's site) makes a record.
TEST(InstallOutput, TheBotsAddressIsHttpsAtTheTypedHost) {
  const RemoteEnding ok{.os_error = std::nullopt, .exit_zero = true};
  const std::pair<const char*, const char*> usable[] = {
      {"root@203.0.113.7:2222", "https://203.0.113.7"}, {"203.0.113.7", "https://203.0.113.7/"},
      {"203.0.113.7", "https://203.0.113.7:8443"},      {"ssh://deploy@203.0.113.7/", "HTTPS://203.0.113.7//"},
      {"Bots.Example", "https://bots.example:443/"},    {"bots.example", "https://BOTS.example"},
  };
  for (const auto& [typed, url] : usable) {
    InstallOutcome got = parse_install_output(
        "TORVESSAN_URL=" + std::string(url) + "\nTORVESSAN_TOKEN=tok\nTORVESSAN_CERT=" + kCertificate + "\n",
        testing::parsed_address(typed), "v", ok, 1);
    ASSERT_TRUE(got.server) << typed << " " << url << ": " << got.error.value_or("");
    EXPECT_FALSE(got.error) << url;
    EXPECT_EQ(got.server->url, url);
  }

  const std::pair<const char*, const char*> refused[] = {
      {"127.0.0.1:2222", "https://localhost:8443"},
      {"deploy@203.0.113.7", "https://evil.example:8443"},
      {"203.0.113.7", "http://203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7", "https://203.0.113.70"},
      {"203.0.113.7", "https://203.0.113.7.evil.example"},
      {"203.0.113.7", "https://203.0.113.7@evil.example"},
      {"203.0.113.7", "https://evil.example/203.0.113.7"},
      {"203.0.113.7", "https://203.0.113.7:"},
      {"203.0.113.7", "https://203.0.113.7:0"},
      {"203.0.113.7", "https://203.0.113.7:65536"},
      {"203.0.113.7", "https://203.0.113.7:1234567"},
      {"203.0.113.7", "https://203.0.113.7/elsewhere"},
      {"203.0.113.7", "https://203.0.113.7?x"},
      {"203.0.113.7", "https://203.0.113.7#x"},
      {"203.0.113.7", "https://203.0.113.7\u202E"},
  };
  const RemoteEnding endings[] = {ok, {.os_error = std::nullopt, .exit_zero = false}};
  for (const auto& [typed, url] : refused) {
    for (const RemoteEnding& ending : endings) {
      SCOPED_TRACE(std::string(typed) + " " + url);
      InstallOutcome got = parse_install_output("TORVESSAN_SERVICES_STARTED\nTORVESSAN_URL=" + std::string(url) +
                                                    "\nTORVESSAN_TOKEN=secret\nERROR: their word\n",
                                                testing::parsed_address(typed), "v", ending, 1);
      EXPECT_FALSE(got.server);
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->find("secret"), std::string::npos);
      EXPECT_TRUE(got.error->starts_with("The server reported the bots' address as \"")) << *got.error;
      EXPECT_TRUE(got.error->ends_with("\", not an https address at " + parse_server_address(typed)->host +
                                       ", so this app stored nothing."))
          << *got.error;
      EXPECT_TRUE(got.services_started) << "the markers still count";
    }
  }
  EXPECT_EQ(parse_install_output("TORVESSAN_URL=\nTORVESSAN_TOKEN=t\n", testing::parsed_address("h"), "v", ok, 1).error,
            "The server reported no address for the bots, so this app stored nothing.");
  EXPECT_EQ(check_bots_url("https://evil.example:8443", "203.0.113.7").error(),
            "The server reported the bots' address as \"https://evil.example:8443\", not an https address at "
            "203.0.113.7, so this app stored nothing.");
  // A long address is shown only in part, and never turns the sentence around.
  const std::string shown = check_bots_url("https://\u202E" + std::string(500, 'e'), "h").error();
  EXPECT_EQ(shown.find("\u202E"), std::string::npos);
  EXPECT_LT(shown.size(), 260u);
}

// What the install keeps of a transcript reads as the whole transcript.
TEST(InstallTranscript, KeepsWhatTheOutcomeIsReadFrom) {
  const std::string noise = "Get:1 http://deb.example stable InRelease\n";
  std::string many;
  for (int i = 0; i < 50; ++i) many += noise;
  const std::string transcripts[] = {
      "",
      "==> Connecting\n",
      "==> go\nTORVESSAN_SERVICES_STARTED\n" + many + "TORVESSAN_URL=https://a\r\n" + many +
          "TORVESSAN_TOKEN=tok\nTORVESSAN_HTTPS= 1 \n" + many + "done\n",
      "TORVESSAN_URL=https://a\n" + many + "TORVESSAN_URL=https://b\nTORVESSAN_TOKEN=t1\n" + many +
          "TORVESSAN_TOKEN=t2\nERROR: first\n" + many + "ERROR: second\nafter\n",
      "x TORVESSAN_SERVICES_STOPPED y\n" + many + "TORVESSAN_SERVICES_STARTED\n" + many + "a\nb\n\nc",
      many + "one\nTORVESSAN_TOKEN=secret\ntwo\nthree\n",
      "a\nb\nPermission denied\nTORVESSAN_URL=https://a\nTORVESSAN_TOKEN=t\n",
      "TORVESSAN_URL=https://a\n" + many + "TORVESSAN_TOKEN=t\nlast without a line feed",
      // The certificate among the last lines, and with more after it.
      "TORVESSAN_URL=https://a\nTORVESSAN_TOKEN=t\nTORVESSAN_CERT=" + kCertificate + "\n",
      "TORVESSAN_URL=https://a\nTORVESSAN_TOKEN=t\nTORVESSAN_CERT=" + kCertificate + "\n" + many + "done\n",
      "TORVESSAN_CERT=" + kCertificate + "\n" + many + "TORVESSAN_URL=https://a\nTORVESSAN_TOKEN=t\na\nb\nc\n",
  };
  const RemoteEnding endings[] = {{.os_error = std::nullopt, .exit_zero = true},
                                  {.os_error = std::nullopt, .exit_zero = false}};
  for (const std::string& whole : transcripts) {
    InstallTranscript kept;
    kept.add_text(whole);
    EXPECT_LT(kept.text().size(), 600u + kCertificate.size());
    for (const RemoteEnding& ending : endings) {
      SCOPED_TRACE(whole.substr(0, 60) + (ending.exit_zero ? " / exit 0" : " / failed"));
      const InstallOutcome a = parse_install_output(whole, testing::parsed_address("a"), "v", ending, 7);
      const InstallOutcome b = parse_install_output(kept.text(), testing::parsed_address("a"), "v", ending, 7);
      EXPECT_EQ(a.server, b.server);
      if (a.server && whole.find(kCertificate) != std::string::npos) {
        EXPECT_NE(b.server->certificate, "");
      }
      EXPECT_EQ(a.error, b.error);
      EXPECT_EQ(a.services_started, b.services_started);
      EXPECT_EQ(a.services_stopped, b.services_stopped);
    }
  }
}

// Lines come out whole up to the limit; a longer one is cut there, with a
// line feed, and its rest up to its own line feed is dropped.
TEST(InstallTranscript, LinesAreCutAtTheLimit) {
  std::vector<std::string> lines;
  LineSplitter split;
  auto take = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string huge(kInstallLineLimit * 3 + 17, 'x');
  split.feed("short\n" + huge.substr(0, 1000), take);
  split.feed(huge.substr(1000) + "\nnext\r\nTORVESSAN_TOKEN=", take);
  split.feed("t", take);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "short\n");
  EXPECT_EQ(lines[1], std::string(kInstallLineLimit - 1, 'x') + "\n");
  EXPECT_EQ(lines[2], "next\r\n");
  EXPECT_EQ(split.finish(), "TORVESSAN_TOKEN=t");
  EXPECT_EQ(split.finish(), std::nullopt);
  // Exactly at the limit is whole.
  lines.clear();
  split.feed(std::string(kInstallLineLimit - 1, 'y') + "\n", take);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kInstallLineLimit);
}

// The log keeps its start and its end below the cap, and says where and how
// much it left out.
TEST(InstallLogWriter, KeepsTheStartAndTheEndBelowTheCap) {
  testing::TempDir dir;
  const fs::path path = dir / "install.log";
  const std::string start = "==> Connecting to the server\n";
  testing::write_text(path, start);
  const std::size_t cap = 8192;
  {
    InstallLogWriter log(path, open_for_writing(path, OpenFor::Append).value(), start, cap);
    for (int i = 1; i <= 3000; ++i) {
      log.add("line " + std::to_string(i) + "\n");
      const std::string now = testing::read_text(path);
      ASSERT_LE(now.size(), cap) << "after line " << i;
      ASSERT_EQ(now.substr(0, start.size()), start);
      ASSERT_TRUE(now.ends_with("line " + std::to_string(i) + "\n")) << "every line is there when it is written";
    }
  }
  const std::string text = testing::read_text(path);
  const size_t cut = text.find("    \u2026 ");
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_EQ(cut, start.size());
  const size_t after = text.find('\n', cut) + 1;
  const std::string first_kept = text.substr(after, text.find('\n', after) - after);
  ASSERT_EQ(first_kept.rfind("line ", 0), 0u) << first_kept;
  const int first = std::stoi(first_kept.substr(5));
  EXPECT_EQ(text.substr(cut, after - cut), InstallLogWriter::cut_sentence(static_cast<std::uint64_t>(first - 1)));
  EXPECT_EQ(InstallLogWriter::cut_sentence(1),
            "    \u2026 1 line of the server's output were left out here, to keep this log small.\n");
  // Below the cap nothing is cut.
  const fs::path small = dir / "small.log";
  {
    InstallLogWriter log(small, open_for_writing(small, OpenFor::Append).value(), "", cap);
    for (int i = 0; i < 10; ++i) log.add("x\n");
  }
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "x\n";
  EXPECT_EQ(testing::read_text(small), ten);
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
