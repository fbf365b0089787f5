/*
 * Checks the JSON report that tells the page which engines run, on which ports, and with which
 * token and server record. The tests fill a temporary data folder with files, put real child
 * processes into the engine slots of an AppState and compare the text that get_endpoints returns.
 * Whether an engine runs is decided by its slot, while its port is read from a runtime file, so
 * the two can disagree and the tests set them separately. Further tests plant links, FIFOs,
 * oversized files and install notes, and expect missing values or a start error in the report.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "platform/process.h"
#include "shared/app_state.h"
#include "shared/install_note.h"
#include "shared/server_record.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"
#include "shell/endpoints.h"
#include "shell/server_commands.h"
#include "tests/support/hostile_files.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

// Stands in for an engine: a live process that writes no runtime file, so a test decides what port
// the report finds. It ends by itself after 30 seconds if nothing kills it.
Child sleeper() {
  auto child = spawn_process({.program = "sleep", .args = {"30"}});
  if (!child) ADD_FAILURE() << child.error();
  return std::move(child).value();
}

// Kills the process in the mode's slot and leaves it there, unreaped, for
// the report to find.
void kill_in_slot(AppState& state, EngineMode mode) {
  // The lock is a temporary that is released at the end of this statement; only the copied id is
  // used for the kill.
  std::optional<ProcessId> pid = EngineSlots::Lock(state.engine_slots).pid(mode);
  ASSERT_TRUE(pid) << "no process in the slot";
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
}

TEST(Endpoints, ReportText) {
  testing::TempDir appdata;
  testing::ScopedEnv env;
  env.set("APPDATA", appdata.path().string());
  const auto data = appdata / "Velmarin";
  std::filesystem::create_directories(data);
  AppState state(data, resolve_app_data_dir(), std::string(vm::testing::kProgram));
  // The path goes into the expected JSON as it is, which holds as long as the temporary folder's
  // name has no character that JSON escapes.
  const std::string dir = "\"data_dir\":\"" + data.string() + "\"";

  struct Case {
    // No value means that no token file is written at all, which is a different case from a file
    // with only white space.
    std::optional<std::string> token_file;
    const char* token;  // as reported
  } tokens[] = {
      {std::nullopt, "null"}, {"abc\n", "\"abc\""}, {"  \r\n\t", "null"}, {"a\xff", "null"}, {" x y ", "\"x y\""},
  };
  // White space is cut at both ends but kept inside, so " x y " is reported as "x y". A file with
  // nothing else left, or with the byte 0xff, which is never valid in UTF-8, counts as no token.
  for (const auto& t : tokens) {
    std::filesystem::remove(data / "api_token");
    if (t.token_file) testing::write_text(data / "api_token", *t.token_file);
    EXPECT_EQ(get_endpoints(state), std::string("{\"token\":") + t.token +
                                        ",\"sim\":{\"running\":false,\"port\":null,\"url\":null},"
                                        "\"live\":{\"running\":false,\"port\":null,\"url\":null}," +
                                        dir + ",\"server\":null}");
  }

  // A running engine without a runtime file, then with one; the empty slot's
  // runtime file is not even read.
  EngineSlots::Lock(state.engine_slots).store(EngineMode::Simulation, sleeper(), 0);
  // The simulation engine has runtime_paper.json and the live one runtime.json. This port belongs
  // to the empty live slot, so it must show up under neither engine.
  testing::write_text(data / "runtime.json", "{\"port\": 9999}");
  EXPECT_NE(get_endpoints(state).find("\"sim\":{\"running\":true,\"port\":null,\"url\":null}"), std::string::npos);
  // The port is reduced to 16 bits: 70000 - 65536 = 4464, and the url is built from the reduced
  // number.
  testing::write_text(data / "runtime_paper.json", "\n{\"port\":70000,\"pid\":1}\n");
  EXPECT_NE(get_endpoints(state).find("\"sim\":{\"running\":true,\"port\":4464,\"url\":\"http://127.0.0.1:4464\"},"
                                      "\"live\":{\"running\":false,\"port\":null,\"url\":null}"),
            std::string::npos);
  kill_in_slot(state, EngineMode::Simulation);

  // The token holds a quotation mark, so the comparison below also proves that the record's text
  // is escaped on its way into the report.
  ServerInfo info{"root@h:22", "https://h", "t\"k", "0.1.11", 5, true};
  ASSERT_TRUE(save_server_info(data, vm::testing::kProgram, info));
  auto report = get_endpoints(state);
  // The comparison runs from the server key to the end of the report, so an extra field or a
  // changed order fails it too.
  EXPECT_EQ(report.substr(report.find(",\"server\":")),
            ",\"server\":{\"host\":\"root@h:22\",\"url\":\"https://h\",\"token\":\"t\\\"k\",\"version\":\"0.1.11\","
            "\"installed_at\":5,\"https_ok\":true}}");
}

// An engine killed, or one that crashed at start, is not reported running
// with the port its last runtime file named: the report reaps it.
TEST(Endpoints, ADeadEngineIsReapedAndReportedStopped) {
  testing::TempDir data;
  AppState state(data.path(), resolve_app_data_dir(), std::string(vm::testing::kProgram));
  EngineSlots::Lock(state.engine_slots).store(EngineMode::Simulation, sleeper(), 0);
  // The false program exits at once with a failure status, like an engine that crashes at start.
  auto crashed = spawn_process({.program = "false", .args = {}, .env_remove = {}});
  ASSERT_TRUE(crashed) << crashed.error();
  EngineSlots::Lock(state.engine_slots).store(EngineMode::Live, std::move(crashed).value(), 0);
  // Both files name a port although both processes are about to be dead, so a report that trusted
  // the files would show two running engines.
  testing::write_text(data / "runtime_paper.json", "{\"port\":8788}");
  testing::write_text(data / "runtime.json", "{\"port\":8787}");
  kill_in_slot(state, EngineMode::Simulation);
  // Both have ended once a blocking wait on a copy of their ids returns.
  for (EngineMode mode : kEngineModes) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable. Without it this wait would reap the process itself,
    // and the report would have nothing left to reap.
    ASSERT_EQ(::waitid(P_PID, *EngineSlots::Lock(state.engine_slots).pid(mode), &info, WEXITED | WNOWAIT), 0);
  }

  EXPECT_NE(get_endpoints(state).find("\"sim\":{\"running\":false,\"port\":null,\"url\":null},"
                                      "\"live\":{\"running\":false,\"port\":null,\"url\":null}"),
            std::string::npos)
      << get_endpoints(state);
  // The report does more than print "stopped": it empties the slots as well.
  EXPECT_FALSE(EngineSlots::Lock(state.engine_slots).has(EngineMode::Simulation));
  EXPECT_FALSE(EngineSlots::Lock(state.engine_slots).has(EngineMode::Live));
}

// In place of the token or the server record: a FIFO, a file beyond its
// bound, or a link to a good file elsewhere. Each reads as missing, at once.
TEST(Endpoints, TokenAndRecordThatAreNoPlainSmallFileReadAsMissing) {
  testing::TempDir appdata;
  testing::ScopedEnv env;
  env.set("APPDATA", appdata.path().string());
  const auto data = appdata / "Velmarin";
  std::filesystem::create_directories(data);
  AppState state(data, resolve_app_data_dir(), std::string(vm::testing::kProgram));
  const auto token = data / "api_token";
  const auto record = data / "server" / "server.json";
  // The links below point to a valid token and a valid record, so a reader that followed them
  // would report good values and fail the test.
  testing::write_text(appdata / "elsewhere/token", "good-token");
  ASSERT_TRUE(
      save_server_info(appdata / "elsewhere", vm::testing::kProgram, {"root@h", "https://h", "t", "0.1.11", 5, true}));
  // JSON allows trailing spaces, so this text would still parse as a good record. Its size alone,
  // over 70000 bytes against a bound of 65536, has to make it count as missing.
  std::string padded_record = testing::read_text(appdata / "elsewhere/server/server.json") + std::string(70000, ' ');

  struct Case {
    const char* name;
    std::filesystem::path at;
    std::function<void()> plant;
  } cases[] = {
      {"token FIFO", token, [&] { testing::make_fifo(token); }},
      {"token of 1 MiB", token, [&] { testing::write_text(token, std::string(1 << 20, 'x')); }},
      {"token link", token, [&] { std::filesystem::create_symlink(appdata / "elsewhere/token", token); }},
      {"record FIFO", record, [&] { testing::make_fifo(record); }},
      {"record beyond 64 KiB", record, [&] { testing::write_text(record, padded_record); }},
      {"record link", record,
       [&] { std::filesystem::create_symlink(appdata / "elsewhere/server/server.json", record); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last round planted. Removing a link takes away the link and leaves its
    // target, so the files elsewhere survive for the later cases.
    std::filesystem::remove(token);
    std::filesystem::remove(record);
    std::filesystem::create_directories(record.parent_path());
    c.plant();
    // Opening a FIFO for reading can wait forever for a writer, so the report runs under a helper
    // that is told which path was planted.
    const std::string report = testing::without_blocking(c.at, [&] { return get_endpoints(state); });
    EXPECT_EQ(report.rfind("{\"token\":null,", 0), 0u) << report.substr(0, 200);
    // The expected ending is 15 characters long, so this compares the tail of the report.
    EXPECT_EQ(report.substr(report.size() - 15), ",\"server\":null}") << report.substr(0, 200);
  }
}

// A server folder that is a link hides whatever record it holds: no server
// is reported, and no local bot is either; each says why.
TEST(Endpoints, ARefusedServerFolderIsEachBotsStartError) {
  testing::TempDir data;
  AppState state(data.path(), resolve_app_data_dir(), std::string(vm::testing::kProgram));
  testing::TempDir elsewhere;
  ASSERT_TRUE(
      save_server_info(elsewhere.path(), vm::testing::kProgram, {"root@h", "https://h", "t", "0.1.11", 5, true}));
  // The link leads to a folder with a good record. Only the refusal to follow it explains a report
  // without a server.
  std::filesystem::create_directory_symlink(elsewhere / "server", data / "server");
  const std::string refused = "{\"running\":false,\"port\":null,\"url\":null,\"start_error\":\"" +
                              (data / "server").string() +
                              " is a link; this app keeps its server files only in a real folder.\"}";
  const std::string report = get_endpoints(state);
  // Both bots carry the same error, because either could be the one that already runs on the
  // hidden server.
  EXPECT_NE(report.find("\"sim\":" + refused + ",\"live\":" + refused + ","), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 15), ",\"server\":null}") << report;
}

// An install or a move back that lost its link keeps the bots here from
// starting, and the page hears the note's sentence as each bot's start
// error, from the first report on; a move back whose accounts are in place
// here keeps nothing from starting.
TEST(Endpoints, ANoteThatKeepsTheBotsStoppedIsEachBotsStartError) {
  testing::TempDir data;
  AppState state(data.path(), resolve_app_data_dir(), std::string(vm::testing::kProgram));
  Result<ServerFolder> folder = open_server_folder(data.path());
  ASSERT_TRUE(folder) << folder.error();
  const InstallNote install{.host = "root@203.0.113.7", .run = "abc", .version = "0.1.11", .started_at = 5};
  InstallNote back = install;
  back.what = NoteFor::MoveBack;
  InstallNote aside = back;
  aside.stage = MoveBackStage::SettingAside;
  aside.stamp = 7;
  // Each round saves over the note of the round before, and loading it back proves that the
  // replacement took place before the report is read.
  for (const InstallNote& note : {install, back, aside}) {
    ASSERT_TRUE(save_install_note(*folder, note));
    ASSERT_EQ(load_install_note(*folder), note) << "read back as written";
    const std::string report = get_endpoints(state);
    const std::string held =
        "{\"running\":false,\"port\":null,\"url\":null" +
        (keeps_bots_stopped_here(note) ? ",\"start_error\":\"" + pending_message(note) + "\"" : "") + "}";
    EXPECT_NE(report.find("\"sim\":" + held + ",\"live\":" + held + ","), std::string::npos) << report;
    // The server screen's look at the note says the same.
    const nlohmann::json pending = nlohmann::json::parse(server_pending(data.path()));
    EXPECT_EQ(pending["for"], note.what == NoteFor::MoveBack ? "move_back" : "install");
    EXPECT_EQ(pending["message"], pending_message(note));
    EXPECT_EQ(pending["host"], note.host);
  }
  std::filesystem::remove(install_note_path(*folder));
  // Without a note the answer is the JSON value null, not an empty object.
  EXPECT_EQ(server_pending(data.path()), "null");
  // The loop took its expected sentences from pending_message itself, so the wording is pinned
  // here against fixed text.
  EXPECT_TRUE(pending_message(install).starts_with("The connection to root@203.0.113.7 was lost during the install"));
  EXPECT_TRUE(pending_message(aside).starts_with("Your bots run on this computer again"));
}

TEST(Endpoints, TokenWithoutAppdataIsInTheDataFolder) {
  testing::TempDir home;
  testing::ScopedEnv env;
  // With APPDATA and XDG_DATA_HOME both unset, the folder has to be derived from HOME as
  // ~/.local/share. All three are changed before resolve_app_data_dir() reads them.
  env.unset("APPDATA");
  env.unset("XDG_DATA_HOME");
  env.set("HOME", home.path().string());
  testing::write_text(home / ".local/share/Velmarin/api_token", "tok");
  AppState state(home / ".local/share/Velmarin", resolve_app_data_dir(), std::string(vm::testing::kProgram));
  auto report = get_endpoints(state);
  EXPECT_EQ(report.rfind("{\"token\":\"tok\"", 0), 0u) << report;
  EXPECT_NE(report.find((home / ".local/share/Velmarin").string()), std::string::npos);
}

TEST(Endpoints, RunningRuntimeFilePortTable) {
  // A port counts only as a non-negative JSON integer inside an object. 8788.0 and 8.788e3 equal
  // whole numbers but are written as floating point, so they give none, and text after the object
  // spoils the whole file. Zero is passed on unchanged, and 70000 wraps to 4464.
  struct Case {
    const char* text;
    // Empty where the report must say null; the engine is still reported as running, since that
    // depends on the process and not on the file.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"{\"port\":8788,\"x\":[1]}", 8788},
      {"{\"port\":0}", 0},
      {"{\"port\":70000}", 4464},
      {"\n\n{\"port\":1}\n\n", 1},
      {"{\"port\":\"8788\"}", {}},
      {"{\"port\":8788.0}", {}},
      {"{\"port\":8.788e3}", {}},
      {"{\"port\":-1}", {}},
      {"{\"port\":null}", {}},
      {"[8788]", {}},
      {"{\"port\":1} x", {}},
      {"{}", {}},
  };
  testing::TempDir data;
  AppState state(data.path(), resolve_app_data_dir(), std::string(vm::testing::kProgram));
  EngineSlots::Lock(state.engine_slots).store(EngineMode::Live, sleeper(), 0);
  // One process serves the whole table: the file is read again for each report, so no port may
  // linger from the round before.
  for (const auto& c : cases) {
    testing::write_text(data / "runtime.json", c.text);
    auto report = get_endpoints(state);
    std::string want = c.port ? "\"live\":{\"running\":true,\"port\":" + std::to_string(*c.port)
                              : std::string("\"live\":{\"running\":true,\"port\":null,\"url\":null}");
    EXPECT_NE(report.find(want), std::string::npos) << c.text << " -> " << report;
  }
  kill_in_slot(state, EngineMode::Live);
}

}  // namespace
}  // namespace vm
