#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "shared/server_record.h"
#include "tests/support/hostile_files.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

class ServerRecord : public ::testing::Test {
 protected:
  ServerRecord() {
    env.set("HOME", home.path().string());
    env.unset("XDG_CONFIG_HOME");
  }
  void store(const std::string& text) { testing::write_text(data / "server/server.json", text); }

  testing::TempDir home, data;
  testing::ScopedEnv env;
};

TEST_F(ServerRecord, RoundTripWithSealedToken) {
  EXPECT_EQ(server_info(data.path(), vm::testing::kProgram), "null");
  EXPECT_TRUE(std::filesystem::is_directory(data / "server"));

  ServerInfo info{
      "  ops@bots.example:2222 ", "https://bots.example", "s3cr\"et\n\x01", "0.1.11", 18446744073709551615ull, true};
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, info));
  EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram), info);
  EXPECT_FALSE(std::filesystem::exists(data / "server/server.tmp"));

  const std::string text = testing::read_text(data / "server/server.json");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_EQ(text.rfind("{\n  \"host\": \"  ops@bots.example:2222 \",\n  \"url\": ", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << "token stored in the clear";
  EXPECT_NE(text.find("\"installed_at\": 18446744073709551615,\n  \"https_ok\": true\n}"), std::string::npos);

  EXPECT_EQ(
      serialize_server_info(info),
      "{\"host\":\"  ops@bots.example:2222 \",\"url\":\"https://bots.example\",\"token\":\"s3cr\\\"et\\n\\u0001\","
      "\"version\":\"0.1.11\",\"installed_at\":18446744073709551615,\"https_ok\":true}");

  // Saving again replaces the record.
  info.url = "https://bots.example:8443/";
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, info));
  EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram)->url, "https://bots.example:8443/");
}

// Opening the folder makes it, with its parents and for this user alone;
// the paths of an opened folder are names only, so asking for one after the
// folder went makes nothing.
TEST_F(ServerRecord, OpeningMakesTheFolderAndItsPathsTouchNothing) {
  const std::filesystem::path nested = data / "not" / "yet";
  Result<ServerFolder> folder = open_server_folder(nested);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->path(), nested / "server");
  struct stat st {};
  ASSERT_EQ(::lstat((nested / "server").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::remove_all(nested / "server");
  EXPECT_EQ(ssh_key_path(*folder), nested / "server/id_ed25519");
  EXPECT_EQ(known_hosts_path(*folder), nested / "server/known_hosts");
  EXPECT_EQ(install_log_path(*folder), nested / "server/install.log");
  EXPECT_EQ(server_json_path(*folder), nested / "server/server.json");
  EXPECT_FALSE(std::filesystem::exists(nested / "server"));
}

// The certificate a server made itself rides along as a seventh member,
// written only when there is one, so a reader of the six and a record
// written before it read as they always did.
TEST_F(ServerRecord, CertificateIsAnExtraMemberThatOlderRecordsLack) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
  ServerInfo info{"203.0.113.7", "https://203.0.113.7", "t0ken", "0.1.11", 7, true, pem};
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, info));
  EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram), info);
  const std::string text = testing::read_text(data / "server/server.json");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_NE(text.find("\"https_ok\": true,\n  \"certificate\": \"-----BEGIN CERTIFICATE-----\\nMAA=\\n"),
            std::string::npos);

  // What a reader that knows only the six takes from it: the same six.
  auto stored = nlohmann::json::parse(text);
  ASSERT_EQ(stored.erase("certificate"), 1u);
  store(stored.dump(2));
  ServerInfo six = info;
  six.certificate.clear();
  EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram), six);

  // Saved without one, the file is the six members as before.
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, six));
  const std::string plain = testing::read_text(data / "server/server.json");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 7);
  EXPECT_EQ(plain.find("certificate"), std::string::npos);

  // A certificate that is not text is no certificate; the record stands.
  const std::string base =
      R"("host":"h","url":"https://h","token":"t","version":"v","installed_at":1,"https_ok":false)";
  for (const char* value : {"null", "1", "[\"x\"]", "{}"}) {
    store("{" + base + ",\"certificate\":" + value + "}");
    auto loaded = load_server_info(data.path(), vm::testing::kProgram);
    ASSERT_TRUE(loaded) << value;
    EXPECT_EQ(loaded->certificate, "") << value;
  }
  store("{" + base + ",\"certificate\":\"a\",\"certificate\":\"b\"}");
  EXPECT_FALSE(load_server_info(data.path(), vm::testing::kProgram)) << "a repeated member is a damaged file";

  // The answer form adds the fingerprint the phone card shows; without a
  // certificate it is the six members alone.
  const std::string answer = serialize_server_info(info);
  EXPECT_NE(answer.find(",\"https_ok\":true,\"certificate\":\"-----BEGIN CERTIFICATE-----\\nMAA=\\n-----END "
                        "CERTIFICATE-----\\n\",\"certificate_sha256\":\""),
            std::string::npos)
      << answer;
  EXPECT_EQ(serialize_server_info(six).find("certificate"), std::string::npos);
}

TEST_F(ServerRecord, ATokenThatNoLongerOpensIsNoToken) {
  ServerInfo info{"bots.example", "https://bots.example", "s3cret", "0.1.11", 1, true};
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, info));
  const auto key = home / ".config/velmarin/data-protection.key";
  // A FIFO in place of the key neither holds the reader nor passes the
  // sealed text off as the token; the rest of the record still reads.
  testing::make_fifo(key);
  auto loaded = testing::without_blocking(key, [&] { return load_server_info(data.path(), vm::testing::kProgram); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "");
  EXPECT_EQ(loaded->host, "bots.example");
  // Another user's key (another home) is no key for this record either.
  testing::TempDir other;
  env.set("HOME", other.path().string());
  EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram)->token, "");
}

TEST_F(ServerRecord, AcceptedStoredForms) {
  const std::string members = R"("host":"h","url":"https://h","token":"plain-token","version":"v")";
  store("{\"https_ok\":false,\"extra\":[1,{}],\"installed_at\":0," + members + "}");
  auto info = load_server_info(data.path(), vm::testing::kProgram);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->token, "plain-token");
  EXPECT_EQ(info->installed_at, 0u);

  store(R"(  ["h","https://h","dG9rZW4=","v",3,true]  )");
  info = load_server_info(data.path(), vm::testing::kProgram);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->token, "dG9rZW4=") << "base64 that does not unseal is the plain token";
}

TEST_F(ServerRecord, RefusedStoredFormsReadAsNoServer) {
  const std::string base = R"("host":"h","url":"u","token":"t","version":"v")";
  const std::string bad[] = {
      "{" + base + ",\"installed_at\":1}",
      "{" + base + ",\"installed_at\":-1,\"https_ok\":true}",
      "{" + base + ",\"installed_at\":1.5,\"https_ok\":true}",
      "{" + base + ",\"installed_at\":1e9,\"https_ok\":true}",
      "{" + base + ",\"installed_at\":\"123\",\"https_ok\":true}",
      "{" + base + ",\"installed_at\":18446744073709551616,\"https_ok\":true}",
      "{" + base + ",\"installed_at\":1,\"https_ok\":\"yes\"}",
      "{" + base + ",\"installed_at\":1,\"https_ok\":true,\"host\":\"again\"}",
      R"({"host":null,"url":"u","token":"t","version":"v","installed_at":1,"https_ok":true})",
      "\xEF\xBB\xBF{" + base + ",\"installed_at\":1,\"https_ok\":true}",
      "{" + base + ",\"installed_at\":1,\"https_ok\":true} //",
      "{\"host\":\"\xff\",\"url\":\"u\",\"token\":\"t\",\"version\":\"v\",\"installed_at\":1,\"https_ok\":true}",
      R"(["h","u","t","v",1])",
      R"(["h","u","t","v",1,true,7])",
      "\"h\"",
      // Whole, but with a url the install would not have stored for the
      // host: the page would send the bots' token elsewhere.
      R"(["h","u","t","v",1,true])",
      R"({"host":"root@h:22","url":"https://evil.example","token":"t","version":"v","installed_at":1,"https_ok":true})",
      R"({"host":"h","url":"http://h","token":"t","version":"v","installed_at":1,"https_ok":true})",
      R"({"host":"h","url":"https://h.evil.example","token":"t","version":"v","installed_at":1,"https_ok":true})",
  };
  for (const auto& text : bad) {
    store(text);
    EXPECT_FALSE(load_server_info(data.path(), vm::testing::kProgram)) << text;
  }
}

TEST_F(ServerRecord, SaveFailuresLeaveTheEarlierRecord) {
  ServerInfo info{"h", "u", "t", "v", 1, false};
  ASSERT_TRUE(save_server_info(data.path(), vm::testing::kProgram, info));
  if (::geteuid() != 0) {
    ::chmod((data / "server").c_str(), 0500);
    auto failed = save_server_info(data.path(), vm::testing::kProgram, {"x", "x", "x", "x", 2, true});
    ::chmod((data / "server").c_str(), 0700);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("couldn't write " + (data / "server/server.tmp").string() + ": ", 0), 0u);
  }
  // A folder where the record should go: the rename fails with the OS text alone.
  std::filesystem::remove(data / "server/server.json");
  std::filesystem::create_directories(data / "server/server.json/inner");
  auto blocked = save_server_info(data.path(), vm::testing::kProgram, info);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(data / "server/server.json"));
}

// The record's temporary file and the install log: never written through a
// planted link, never read from a FIFO.
TEST_F(ServerRecord, NoLinkIsFollowedAndNoFifoIsWaitedFor) {
  testing::write_text(data / "victim", "someone else's file");
  std::filesystem::create_directories(data / "server");
  std::filesystem::create_symlink(data / "victim", data / "server/server.tmp");
  ServerInfo info{"h", "u", "t", "v", 1, false};
  auto saved = save_server_info(data.path(), vm::testing::kProgram, info);
  EXPECT_EQ(testing::read_text(data / "victim"), "someone else's file");
  if (saved) {
    EXPECT_EQ(load_server_info(data.path(), vm::testing::kProgram), info);
  }

  testing::make_fifo(data / "server/install.log");
  EXPECT_EQ(testing::without_blocking(data / "server/install.log", [&] { return server_log(data.path()); }), "");
  std::filesystem::remove(data / "server/install.log");
  std::filesystem::create_symlink(data / "victim", data / "server/install.log");
  EXPECT_EQ(server_log(data.path()), "");
}

TEST_F(ServerRecord, LogIsTheWholeTextOrEmpty) {
  EXPECT_EQ(server_log(data.path()), "");
  testing::write_text(data / "server/install.log", "line one\nTORVESSAN_URL=https://x\n");
  EXPECT_EQ(server_log(data.path()), "line one\nTORVESSAN_URL=https://x\n");
  // Shown as the window may show it: line breaks kept, nothing that turns
  // the text around.
  testing::write_text(data / "server/install.log", "==> step\r\n\u202Eenots\u200B\u0085done\n");
  EXPECT_EQ(server_log(data.path()), "==> step\nenots done\n");
  testing::write_text(data / "server/install.log", "bad \xff");
  EXPECT_EQ(server_log(data.path()), "");
}

}  // namespace
}  // namespace vm
