// The server commands as the page calls them: through a built (headless)
// application, answered from the blocking pool, against a real sshd.
#include <future>
#include <mutex>

#include "desktop/app.h"
#include "shared/app_state.h"
#include "shared/legal.h"
#include "shared/server_certificate.h"
#include "shared/server_record.h"
#include "shell/server_commands.h"
#include "shell/server_trust.h"
#include "tests/server/server_test_support.h"
#include "tests/support/program_name.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using desktop::Answer;
using desktop::Json;

// The framework's side of the window as the shell uses it here: posted
// jobs run at once, accepted certificates are recorded.
class TrustRecordingBackend final : public desktop::Backend {
 public:
  using Seen = std::vector<CertificateAcceptance>;
  explicit TrustRecordingBackend(std::shared_ptr<std::pair<std::mutex, Seen>> seen) : seen_(std::move(seen)) {}
  Result<void> create_windows(desktop::AppHandle) override { return {}; }
  void run_loop() override {}
  // Nothing is queued: run_loop returns at once, so a job left for the loop would not run. By the
  // time post returns, the job is done, on the caller's thread.
  void post(std::function<void()> fn) override { fn(); }
  void quit() override {}
  std::shared_ptr<desktop::Window> window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const std::string&) override {}
  // Commands are answered from the blocking pool, so this call may come from another thread than
  // the one that reads the list; both sides take the mutex in first.
  void accept_certificate(const std::string& host, const std::string& pem) override {
    std::lock_guard lock(seen_->first);
    seen_->second.push_back({host, pem});
  }

 private:
  std::shared_ptr<std::pair<std::mutex, Seen>> seen_;
};

// One unbroken base64 line without PEM header or footer, since adjacent literals join. The install
// scripts below print it as it stands, and certificate_pem_from_base64 turns it into the PEM text
// the tests compare with.
constexpr std::string_view kCertificateLine =
    "MIIBoDCCAUagAwIBAgIUNrRZ/"
    "LKGFkKGpD4njqMgvKPuylwwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJMTI3LjAuMC4xMB4XDTI2MTIxNjE2NDAwMVoXDTI5MDMyMDE2NDAwMVowFDE"
    "SMBAGA1UEAwwJMTI3LjAuMC4xMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE9de+GXKeI1ka+"
    "vMNs67L0rWJxptChLiSmHgvtC9oEdcKOrghptiHIFocUrS1oxakf3PJjF7Ivy8nzRgTEUkoRqN2MHQwHQYDVR0OBBYEFP2Z+2SQnzskVv/"
    "+ZX4ahgUlMU0wMB8GA1UdIwQYMBaAFP2Z+2SQnzskVv/+ZX4ahgUlMU0wMA8GA1UdEQQIMAaHBH8AAAEwDAYDVR0TAQH/"
    "BAIwADATBgNVHSUEDDAKBggrBgEFBQcDATAKBggqhkjOPQQDAgNIADBFAiEA5Vjf1voLZZLToR8XJ3wPCaPX9jrJwWhLzjMEJ39SdGACIBzi8Nz3UL"
    "0hEDHZAu0+TkJo0hBRVU/xQVMT+SkXlV5B";

class ServerCommands : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip in ServerTest::SetUp ends that function alone; without this return the rest of the
    // setup would still run.
    if (IsSkipped()) return;
    resources = home / "resources";
    testing::write_text(resources / "server/install.sh",
                        "echo TORVESSAN_SERVICES_STARTED; echo TORVESSAN_URL=https://$2; echo 'TORVESSAN_TOKEN=t\"q'; "
                        "echo TORVESSAN_HTTPS=1");
    testing::write_text(resources / "server/app/sarnith.py", "");
    desktop::Builder builder;
    builder.manage(std::make_unique<AppState>(data_dir, app_data_dir, std::string(vm::testing::kProgram)))
        .resource_dir(resources);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }

  // These callbacks let the commands act on the fixture's engines object, whose calls list the
  // tests compare in order. They hold this, so they must not be used after the fixture is gone.
  LocalEngines local() {
    return LocalEngines{
        .stop_all_and_wait = [this] { engines.stop(); },
        .restart = [this](AlsoLive also_live) { engines.restart(also_live == AlsoLive::Yes); },
        .credentials_configured = [] { return false; },
    };
  }

  // Runs one task command and waits for its one answer.
  Answer call(void (*command)(desktop::AppHandle, desktop::Invoke&, LocalEngines), const std::string& name, Json args) {
    std::promise<Answer> answered;
    std::future<Answer> answer = answered.get_future();
    // The responder refers to the local promise, so call must not return before the answer has
    // come; answer.get() below blocks until then. A promise takes one value, so a second answer
    // would throw in set_value.
    desktop::Invoke invoke{name, std::move(args),
                           desktop::Responder([&](Answer a) { answered.set_value(std::move(a)); }, name)};
    command(app->handle(), invoke, local());
    return answer.get();
  }

  fs::path resources;
  std::unique_ptr<desktop::App> app;
};

TEST_F(ServerCommands, TaskCommandsRefuseMissingOrMistypedArguments) {
  struct Case {
    void (*command)(desktop::AppHandle, desktop::Invoke&, LocalEngines);
    const char* name;
    Json args;
    const char* key;
  };
  // Each row spoils one argument and leaves the others right, so the key named in the refusal has
  // one possible source: host 7 with bring true must complain of host, and a lone host "h" of the
  // absent bring.
  const Case cases[] = {
      {server_install, "server_install", {{"host", "h"}}, "bring"},
      {server_install, "server_install", {{"host", 7}, {"bring", true}}, "host"},
      {server_control, "server_control", {{"mode", "live"}}, "action"},
      {server_disconnect, "server_disconnect", {{"moveBack", 1}}, "moveBack"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_NE(a.payload.find(c.name), std::string::npos) << a.payload;
    EXPECT_NE(a.payload.find(c.key), std::string::npos) << a.payload;
  }
  // The refusals came before the commands touched the local engines: neither a stop nor a restart
  // was recorded.
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(ServerCommands, InstallControlAndForgetAnswerThePage) {
  ASSERT_TRUE(record_legal_acceptance(data_dir));
  Answer installed = call(server_install, "server_install", {{"host", server().address()}, {"bring", false}});
  ASSERT_TRUE(installed.ok) << installed.payload;
  std::optional<ServerInfo> record = load_server_info(data_dir, vm::testing::kProgram);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "t\"q");
  EXPECT_TRUE(record->https_ok);
  // The page gets the stored record in serialized form. The next line pins the escaping: the quote
  // in t"q leaves as \" inside the JSON string.
  EXPECT_EQ(installed.payload, serialize_server_info(*record));
  EXPECT_NE(installed.payload.find("\"token\":\"t\\\"q\""), std::string::npos);
  EXPECT_EQ(engines.calls, std::vector<std::string>{"stop"});

  Answer restarted = call(server_control, "server_control", {{"mode", "paper"}, {"action", "restart"}});
  ASSERT_TRUE(restarted.ok) << restarted.payload;
  // A successful payload is JSON text, so the output line arrives as a quoted string with its
  // newline escaped as \n; the failure further down is bare text without quotes.
  EXPECT_EQ(restarted.payload, "\"restarted\\n\"");

  Answer forgot = call(server_disconnect, "server_disconnect", {{"moveBack", false}});
  ASSERT_TRUE(forgot.ok);
  EXPECT_EQ(forgot.payload, "\"This app has forgotten the server. Anything still running there keeps running.\"");
  // Across install, restart and forget the local engines were stopped once and then restarted
  // once, although moveBack was false.
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"stop", "restart"}));

  // The same arguments that worked before the forget now fail, because no server record is left.
  Answer none = call(server_control, "server_control", {{"mode", "paper"}, {"action", "restart"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "no server is connected");

  Result<std::string> key = server_key(data_dir);
  ASSERT_TRUE(key);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(key->rfind("ssh-ed25519 ", 0), 0u);
}

TEST(CertificateAcceptance, TheRecordsCertificateForItsAddressesHost) {
  const std::string pem = certificate_pem_from_base64(kCertificateLine).value();
  const ServerInfo base{
      .host = "root@203.0.113.7:2222", .url = "https://203.0.113.7", .token = "t", .version = "v", .certificate = pem};
  EXPECT_EQ(certificate_acceptance(base), (CertificateAcceptance{.host = "203.0.113.7", .pem = pem}));
  ServerInfo other = base;
  // The host field stays as it was, so the result must come from url: its name is lowered, and
  // port 8443 and the slash are dropped.
  other.url = "https://Bots.Example:8443/";
  EXPECT_EQ(certificate_acceptance(other), (CertificateAcceptance{.host = "bots.example", .pem = pem}));
  for (auto change : std::initializer_list<void (*)(ServerInfo&)>{
           [](ServerInfo& i) { i.certificate.clear(); },                          // a name's public certificate
           [](ServerInfo& i) { i.certificate = "-----BEGIN CERTIFICATE-----"; },  // not one
           [](ServerInfo& i) { i.url = ""; },
           [](ServerInfo& i) { i.url = "http://203.0.113.7"; },
       }) {
    // Each change gets a fresh copy, so one spoiled field at a time is tested against a base that
    // yields an acceptance.
    ServerInfo info = base;
    change(info);
    EXPECT_FALSE(certificate_acceptance(info)) << info.url << " " << info.certificate;
  }
}

// An install that reports a certificate has the window accept it before the
// page hears of the server; a later start does the same from the record;
// after a forget nothing is accepted at the next start.
TEST_F(ServerCommands, TheWindowAcceptsTheCertificateTheInstallReported) {
  auto seen = std::make_shared<std::pair<std::mutex, TrustRecordingBackend::Seen>>();
  desktop::Builder builder;
  builder.manage(std::make_unique<AppState>(data_dir, app_data_dir, std::string(vm::testing::kProgram)))
      .resource_dir(resources)
      .backend([seen] { return std::make_unique<TrustRecordingBackend>(seen); });
  // The new application is built before the assignment destroys the one from SetUp; from here on
  // acceptances are recorded through seen.
  app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  auto accepted = [&] {
    std::lock_guard lock(seen->first);
    return seen->second;
  };
  const std::string pem = certificate_pem_from_base64(kCertificateLine).value();

  accept_server_certificate(app->handle());
  EXPECT_TRUE(accepted().empty()) << "no record, nothing to accept";

  testing::write_text(
      resources / "server/install.sh",
      "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=t; echo TORVESSAN_CERT=" + std::string(kCertificateLine));
  ASSERT_TRUE(record_legal_acceptance(data_dir));
  Answer installed = call(server_install, "server_install", {{"host", server().address()}, {"bring", false}});
  ASSERT_TRUE(installed.ok) << installed.payload;
  // Read as soon as the answer is in, so an acceptance made after it could be missed here: the
  // order is part of the check.
  EXPECT_EQ(accepted(), (TrustRecordingBackend::Seen{{"127.0.0.1", pem}}));
  const Json answer = Json::parse(installed.payload);
  EXPECT_EQ(answer["certificate"], pem);
  EXPECT_EQ(answer["certificate_sha256"], certificate_sha256(pem));

  accept_server_certificate(app->handle());  // the next start
  EXPECT_EQ(accepted().size(), 2u);
  EXPECT_EQ(accepted().back(), (CertificateAcceptance{"127.0.0.1", pem}));

  // A re-install whose front has a public authority's certificate: nothing to accept.
  testing::write_text(resources / "server/install.sh",
                      "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=t; echo TORVESSAN_HTTPS=1");
  ASSERT_TRUE(call(server_install, "server_install", {{"host", server().address()}, {"bring", false}}).ok);
  // The new record replaces the old certificate with an empty one; if the old one stayed, the next
  // start would accept it again.
  EXPECT_EQ(load_server_info(data_dir, vm::testing::kProgram)->certificate, "");
  EXPECT_EQ(accepted().size(), 2u);

  // Back on the bare address, then forgotten: the next start accepts nothing.
  testing::write_text(
      resources / "server/install.sh",
      "echo TORVESSAN_URL=https://$2; echo TORVESSAN_TOKEN=t; echo TORVESSAN_CERT=" + std::string(kCertificateLine));
  ASSERT_TRUE(call(server_install, "server_install", {{"host", server().address()}, {"bring", false}}).ok);
  // The install adds the third acceptance; the forget and the start after it must leave the count
  // there.
  EXPECT_EQ(accepted().size(), 3u);
  ASSERT_TRUE(call(server_disconnect, "server_disconnect", {{"moveBack", false}}).ok);
  accept_server_certificate(app->handle());
  EXPECT_EQ(accepted().size(), 3u);
}

}  // namespace
}  // namespace vm
