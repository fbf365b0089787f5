// The real shell as a process: killed with SIGKILL while both engines run,
// nothing of the shell gets to clean up, so the engines must notice by
// themselves (their supervisor watch) and go, and the next
// start must not take the runtime files that the dead run left for the new
// engines' ports. Neither it nor its engines can write a core dump, and a
// second start while it is stopped says so instead of ending quietly. These
// runs have no display and ask for the headless loop; a start without a
// display that does not ask for it ends at once and starts no engine.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"
#include "platform/process_list.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "shared/engine_mode.h"
#include "shared/legal.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

extern char** environ;

namespace vm::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct RuntimeRecord {
  std::uint16_t port = 0;
  long pid = 0;
};

std::optional<RuntimeRecord> read_runtime(const std::filesystem::path& file) {
  auto value = parse_strict_json(read_text(file));
  if (!value || !value->is_object() || !value->contains("port") || !value->contains("pid")) return std::nullopt;
  return RuntimeRecord{(*value)["port"].get<std::uint16_t>(), (*value)["pid"].get<long>()};
}

bool alive(long pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Answers the status line of GET /status with the bearer token.
std::string engine_status_line(std::uint16_t port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class ShellKill : public ::testing::Test {
 protected:
  ShellKill() {
    for (const char* dir : {"home", "appdata", "config", "data-home", "cache", "runtime"})
      std::filesystem::create_directories(root / dir);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(data);
    // Both live prerequisites: stored credentials and a current acceptance.
    write_text(data / "configured", "1");
    write_text(data / "legal_acceptance.json", legal_acceptance_text(1765000000));
  }
  ~ShellKill() override {
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
    }
    // Engines the search finds by this test's private data folder; each is
    // forced only while its command line still names that folder.
    for (ProcessId pid : find_engine_pids(data, EngineSearch::AnyMode))
      signal_process_tree(pid, TreeSignal::Forced, data.string());
  }

  void start_shell() { shell = spawn_shell(root / "shell.log"); }

  // Starts the shell without a display, with `args`, the runtime folder
  // `runtime` (the session's: "runtime" by default) and its standard output
  // and error appended to `log`.
  pid_t spawn_shell(const std::filesystem::path& log, std::vector<std::string> args = {"--headless"},
                    const std::string& runtime = "runtime") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name == "APPDATA" ||
          name.substr(0, 4) == "XDG_" || name == "DBUS_SESSION_BUS_ADDRESS")
        continue;
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("APPDATA=" + (root / "appdata").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data-home").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / runtime).string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = VELMARIN_SHELL;
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The exit status of `pid` once it has ended, or none (and the process
  // killed) when it still runs after the shared deadline; the wait's failure
  // names `what`.
  static std::optional<int> wait_exit(pid_t pid, std::string_view what) {
    int status = 0;
    if (!vm::testing::wait_until(what, [&] { return ::waitpid(pid, &status, WNOHANG) != 0; })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill_shell() {
    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    ::waitpid(shell, nullptr, 0);
    shell = 0;
  }

  // Waits (bounded) until both engines have published their ports; answers
  // the two records, simulation first.
  std::vector<RuntimeRecord> wait_both_engines() {
    std::vector<RuntimeRecord> found;
    auto both = [&] {
      found.clear();
      for (EngineMode mode : kEngineModes)
        if (auto r = read_runtime(data / std::string(engine_files(mode).runtime_file)); r && alive(r->pid))
          found.push_back(*r);
      return found.size() == 2;
    };
    if (!vm::testing::wait_until("the engines to start", both, vm::testing::kWaitLimit,
                                 [&] { return "the shell's output:\n" + read_text(root / "shell.log"); }))
      return {};
    return found;
  }

  // Waits until no engine of the data folder is left and answers how long
  // that took; fails the test naming what is left when the wait runs out.
  // How fast they go is the benchmark's business: a loaded machine may take
  // seconds to run an engine's supervisor watch.
  milliseconds time_until_engines_gone(const std::vector<long>& pids) {
    const auto start = Clock::now();
    auto left = [&] {
      std::string names;
      for (long pid : pids)
        if (alive(pid)) names += std::to_string(pid) + " ";
      for (auto pid : find_engine_pids(data, EngineSearch::AnyMode)) names += std::to_string(pid) + " ";
      return names;
    };
    (void)vm::testing::wait_until(
        "the engines to end with the shell", [&] { return left().empty(); }, vm::testing::kWaitLimit, left,
        milliseconds(10));
    EXPECT_EQ(left(), "") << "engines still running after the shell was killed";
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  TempDir root;
  std::filesystem::path data = root / "appdata" / "Velmarin";
  pid_t shell = 0;
};

// "soft hard" of the core file size limit in /proc/PID/limits.
std::string core_limit(long pid) {
  std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "no core limit for " + std::to_string(pid);
}

TEST_F(ShellKill, NeitherTheShellNorTheEnginesItStartsCanWriteACoreDump) {
  start_shell();
  auto engines = wait_both_engines();
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(core_limit(shell), "0 0");
  for (const auto& engine : engines) EXPECT_EQ(core_limit(engine.pid), "0 0");
}

TEST_F(ShellKill, WithoutADisplayAPlainStartEndsAtOnceAndStartsNoEngine) {
  // Both live prerequisites hold (the fixture), so a headless run would
  // start both bots here.
  auto ended = wait_exit(spawn_shell(root / "shell.log", {}), "a start without a display to end");
  ASSERT_TRUE(ended) << "a start without a display runs on:\n" << read_text(root / "shell.log");
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(read_text(root / "shell.log"), "error while building Velmarin: no display could be opened\n");
  EXPECT_TRUE(find_engine_pids(data, EngineSearch::AnyMode).empty());
  for (EngineMode mode : kEngineModes) {
    EXPECT_FALSE(std::filesystem::exists(data / std::string(engine_files(mode).runtime_file)));
    EXPECT_FALSE(std::filesystem::exists(data / std::string(engine_files(mode).log_file)));
  }
}

TEST_F(ShellKill, ASecondStartSaysSoAndFailsWhenTheFirstIsStopped) {
  start_shell();
  ASSERT_EQ(wait_both_engines().size(), 2u);  // the first is up and serving
  ASSERT_EQ(::kill(shell, SIGSTOP), 0);
  auto stopped = wait_exit(spawn_shell(root / "second.log"), "a second start beside a stopped first to end");
  ::kill(shell, SIGCONT);
  ASSERT_TRUE(stopped) << "a second start waits for good on a stopped first";
  EXPECT_EQ(*stopped, 1);
  EXPECT_EQ(read_text(root / "second.log"),
            "Velmarin is already running but is not answering; close it or wait for it, then start Velmarin again.\n");

  // Running again, the first takes the next start over.
  auto running = wait_exit(spawn_shell(root / "third.log"), "a start that hands over to the first to end");
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, 0) << read_text(root / "third.log");
  EXPECT_EQ(read_text(root / "third.log"), "");
}

// One supervisor per data folder, whatever the runtime folder: a start from
// another session (cron, ssh or su, with a runtime folder of its own) on the
// same data folder finds no window there to hand over to, and is refused in
// one sentence before it touches the running supervisor's engines. Once that
// one has ended, a start from the other session supervises the folder.
TEST_F(ShellKill, AStartFromAnotherSessionOnTheSameDataFolderIsRefusedAndLeavesTheEngines) {
  std::filesystem::create_directories(root / "other-runtime");
  std::filesystem::permissions(root / "other-runtime", std::filesystem::perms::owner_all);
  start_shell();
  const auto engines = wait_both_engines();
  ASSERT_EQ(engines.size(), 2u);
  const std::string token(trim_space(read_text(data / "api_token")));
  for (int take = 1; take <= 2; ++take) {
    SCOPED_TRACE("start " + std::to_string(take) + " from the other session");
    const auto log = root / ("other-" + std::to_string(take) + ".log");
    auto ended = wait_exit(spawn_shell(log, {"--headless"}, "other-runtime"), "a start from another session to end");
    ASSERT_TRUE(ended) << "a start from another session runs on:\n" << read_text(log);
    EXPECT_EQ(*ended, 1);
    EXPECT_EQ(read_text(log), "Velmarin is already running on the data folder " + data.string() +
                                  ", started from another session (another login, ssh, cron or su); quit it there, "
                                  "then start Velmarin again.\n");
    // The first one's engines run on, untouched, and still answer.
    for (EngineMode mode : kEngineModes) {
      const auto now = read_runtime(data / std::string(engine_files(mode).runtime_file));
      ASSERT_TRUE(now) << "the " << engine_files(mode).runtime_file << " of the running engine is gone";
      EXPECT_EQ(now->pid, engines[static_cast<std::size_t>(mode)].pid);
      EXPECT_TRUE(alive(now->pid));
      EXPECT_NE(engine_status_line(now->port, token).find(" 200 "), std::string::npos);
    }
  }
  EXPECT_EQ(::kill(shell, 0), 0) << "the first supervisor ended";

  kill_shell();
  time_until_engines_gone({engines[0].pid, engines[1].pid});
  shell = spawn_shell(root / "shell.log", {"--headless"}, "other-runtime");
  EXPECT_EQ(wait_both_engines().size(), 2u);
}

TEST_F(ShellKill, EnginesEndWithTheShellAndTheNextStartIgnoresTheirRuntimeFiles) {
  start_shell();
  auto first = wait_both_engines();
  ASSERT_EQ(first.size(), 2u);
  std::vector<long> engines = {first[0].pid, first[1].pid};

  kill_shell();
  auto gone_after = time_until_engines_gone(engines);
  std::printf("engines gone %lld ms after the shell was killed\n", static_cast<long long>(gone_after.count()));
  // They ended cleanly, taking their runtime files with them.
  for (EngineMode mode : kEngineModes)
    EXPECT_FALSE(std::filesystem::exists(data / std::string(engine_files(mode).runtime_file)));

  // As if the engines had been killed too: runtime files naming a port that
  // something else now listens on.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t stale_port = ntohs(addr.sin_port);
  const std::string stale =
      "{\"port\": " + std::to_string(stale_port) + ", \"pid\": " + std::to_string(first[0].pid) + "}";
  for (EngineMode mode : kEngineModes) write_text(data / std::string(engine_files(mode).runtime_file), stale);

  start_shell();
  // From the moment a new engine runs, the old files must be gone: the
  // shell deleted them before it launched anything.
  bool launched = false, stale_left = false;
  std::vector<RuntimeRecord> second;
  auto started_again = [&] {
    launched = launched || !find_engine_pids(data, EngineSearch::AnyMode).empty();
    second.clear();
    for (EngineMode mode : kEngineModes) {
      const auto file = data / std::string(engine_files(mode).runtime_file);
      if (launched && read_text(file) == stale) return stale_left = true;
      if (auto r = read_runtime(file); r && alive(r->pid)) second.push_back(*r);
    }
    return second.size() == 2;
  };
  const bool ended = vm::testing::wait_until(
      "both engines of the next start", started_again, vm::testing::kWaitLimit,
      [&] { return "the shell's output:\n" + read_text(root / "shell.log"); }, milliseconds(5));
  ::close(listener);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(stale_left) << "a new engine runs, and the dead run's runtime file is still there";
  ASSERT_EQ(second.size(), 2u) << read_text(root / "shell.log");
  const std::string token(trim_space(read_text(data / "api_token")));
  for (const auto& r : second) {
    EXPECT_NE(r.port, stale_port);
    EXPECT_NE(r.pid, first[0].pid);
    EXPECT_NE(r.pid, first[1].pid);
    EXPECT_NE(engine_status_line(r.port, token).find(" 200 "), std::string::npos);
  }

  kill_shell();
  time_until_engines_gone({second[0].pid, second[1].pid});
}

}  // namespace
}  // namespace vm::testing
