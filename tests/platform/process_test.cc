#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "platform/captured_run.h"
#include "platform/move_file.h"
#include "platform/process_list.h"
#include "tests/support/started_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace vm {
namespace {

std::string run_sh(const std::string& script, SpawnOptions options = SpawnOptions{}) {
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.out = Stdio::pipe();
  auto child = spawn_process(std::move(options));
  if (!child) return "spawn failed: " + child.error();
  auto out = read_all(child->stdout_pipe().get());
  child->wait();
  return out ? *out : out.error();
}

bool gone(pid_t pid) {
  auto stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool wait_gone(pid_t pid) {
  return testing::wait_until("process " + std::to_string(pid) + " to end", [&] { return gone(pid); });
}

// Whether `signal` has been sent to the process: it is gone, or the signal is
// still pending on it. kill(2) marks a signal pending before it returns, so
// this holds at once after a send, however long the process then takes to
// act on it; a test asks it in place of waiting to see whether anything
// happens.
bool signal_sent(pid_t pid, int signal) {
  if (gone(pid)) return true;
  const std::string status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (signal - 1);
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    auto at = status.find(field);
    if (at != std::string::npos && (std::stoull(status.substr(at + std::strlen(field)), nullptr, 16) & bit))
      return true;
  }
  return false;
}

TEST(Process, EnvironmentStreamsAndDescriptors) {
  testing::ScopedEnv env;
  env.set("VM_PROCESS_DROP", "x");
  env.set("VM_PROCESS_KEEP", "y");
  SpawnOptions dropping;
  dropping.env_remove = {"VM_PROCESS_DROP"};
  EXPECT_EQ(run_sh("echo ${VM_PROCESS_DROP-unset} ${VM_PROCESS_KEEP-unset}", std::move(dropping)), "unset y\n");

  // Only the three standard streams reach the child, whatever we hold open.
  testing::TempDir dir;
  auto held = open_for_append(dir / "held");
  ASSERT_TRUE(held);
  EXPECT_EQ(run_sh("ls /proc/self/fd"), "0\n1\n2\n3\n");  // 3 is ls's own directory handle

  // Two appenders to one file both land, in order, after what was there.
  testing::write_text(dir / "log", "before\n");
  for (const char* line : {"one", "two"}) {
    auto out = open_for_append(dir / "log");
    auto err = open_for_append(dir / "log");
    ASSERT_TRUE(out && err);
    auto child = spawn_process({.program = "/bin/sh",
                                .args = {"-c", std::string("echo ") + line + "; echo " + line + "-err >&2"},
                                .env_remove = {},
                                .out = Stdio::from_file(std::move(out).value()),
                                .err = Stdio::from_file(std::move(err).value())});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), 0);
  }
  EXPECT_EQ(testing::read_text(dir / "log"), "before\none\none-err\ntwo\ntwo-err\n");
  EXPECT_FALSE(open_for_append(dir / "missing/log"));

  // Standard input from nothing reads as empty.
  SpawnOptions no_input;
  no_input.in = Stdio::null();
  EXPECT_EQ(run_sh("cat; echo end", std::move(no_input)), "end\n");

  auto missing = spawn_process({.program = dir / "no-such-program", .args = {}, .env_remove = {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Block SIGTERM in this thread and ignore SIGPIPE, as a library might.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto status = run_sh("grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // glibc keeps its own two real-time signals (32, 33) aside; signals 1-31 must be clear.
  auto mask = [&](const char* key) {
    auto at = status.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + std::strlen(key)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << status;
  EXPECT_EQ(mask("SigIgn:\t") & 0x7fffffffull, 0u) << status;
}

TEST(Process, WaitTerminateAndReaping) {
  auto child = spawn_process({.program = "sh", .args = {"-c", "exit 7"}, .env_remove = {}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 7);
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(child->try_wait(), 7);
  child->kill();  // already ended: nothing is sent

  auto sleeper = spawn_process({.program = "sleep", .args = {"30"}, .env_remove = {}});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->try_wait(), std::nullopt);
  sleeper->kill();
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);

  // A child dropped while it runs is reaped once it ends: no zombie stays.
  pid_t pid;
  {
    auto dropped = spawn_process({.program = "sleep", .args = {"0.2"}, .env_remove = {}});
    ASSERT_TRUE(dropped);
    pid = dropped->pid();
  }
  EXPECT_TRUE(testing::wait_until("the dropped child to be reaped",
                                  [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(current_process_id(), ::getpid());
}

// The first line the child writes to its output.
std::string first_line(Child& child) {
  std::string line;
  for (char c; ::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// A process the test's contained program started (its id as the program
// printed it), gone at once once its keeper has ended or, should a check
// above fail, killed here so that it outlives no test.
bool ended_with_its_keeper(const std::string& printed) {
  const auto started = testing::identify_process(static_cast<pid_t>(std::stol(printed)));
  if (!started) return true;
  testing::signal_started(*started, SIGKILL);
  return false;
}

// A contained program is the program as any other child, its exit code
// passed on whole, but nothing it starts outlives it: not a child in its
// own session (setsid), not a daemon behind a double fork, whether the
// program ends, is killed, or is dropped while it runs. The keeper between
// holds none of this process's descriptors.
TEST(Process, AContainedProgramTakesEverythingItStartedWithIt) {
  auto run = [](const std::string& script) {
    return run_captured({.program = "/bin/sh", .args = {"-c", script}, .group = ProcessGroup::Contained},
                        {.time_limit = testing::kWaitLimit});
  };
  const std::pair<const char*, int> codes[] = {{"echo out; echo err >&2; exit 7", 7}, {"kill -SEGV $$", 139}};
  for (const auto& [script, code] : codes) {
    auto ran = run(script);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, code) << script;
    EXPECT_FALSE(ran->timed_out);
  }
  EXPECT_EQ(run("echo out; echo err >&2")->out, "out\n");
  EXPECT_EQ(run("echo out; echo err >&2")->err, "err\n");
  EXPECT_EQ(run("ls /proc/self/fd")->out, "0\n1\n2\n3\n");
  auto missing = run_captured({.program = "/no/such/program", .args = {}, .group = ProcessGroup::Contained});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Ended on its own, leaving a child in a session of its own that holds
  // its output, and a daemon behind a double fork.
  auto left = run("setsid sleep 300 & echo $!; (setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!); echo done");
  ASSERT_TRUE(left) << left.error();
  EXPECT_FALSE(left->timed_out);
  std::istringstream printed(left->out);
  std::string first, second, done;
  ASSERT_TRUE(std::getline(printed, first) && std::getline(printed, second) && std::getline(printed, done))
      << left->out;
  EXPECT_EQ(done, "done");
  EXPECT_TRUE(ended_with_its_keeper(first));
  EXPECT_TRUE(ended_with_its_keeper(second));

  // Killed, or dropped, while it runs.
  testing::TempDir dir;
  auto held = open_for_append(dir / "held");
  ASSERT_TRUE(held);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "killed");
    std::string detached;
    pid_t keeper = 0;
    {
      auto child =
          spawn_process({.program = "/bin/sh",
                         .args = {"-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 300"},
                         .out = Stdio::pipe(),
                         .group = ProcessGroup::Contained});
      ASSERT_TRUE(child) << child.error();
      keeper = child->pid();
      detached = first_line(*child);
      ASSERT_FALSE(detached.empty());
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(keeper) + "/fd")) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), dir / "held") << fd.path();
      }
      if (!drop) {
        child->kill();
        EXPECT_EQ(child->wait(), 128 + SIGKILL);
      }
    }
    if (drop) {
      EXPECT_TRUE(wait_gone(keeper));
    }
    // A keeper that has not ended everything within the few seconds the wait
    // gives it (a busy machine) is killed, and the relay below it ends what
    // is left as soon as it sees the keeper gone: then the detached child
    // may outlive the wait by a moment, never for good.
    EXPECT_TRUE(testing::wait_until("the detached child to end",
                                    [&] { return !testing::identify_process(std::stol(detached)); }));
    (void)ended_with_its_keeper(detached);
  }
}

// The contained program runs as the same user as the processes that keep
// it, and may signal them: killing or stopping its parent, or its parent's
// parent, neither stretches the run past its limit nor lets the program or
// what it started (here a child in a session of its own) outlive the run.
TEST(Process, AContainedProgramThatSignalsItsKeepersDoesNotOutliveItsRun) {
  testing::TempDir dir;
  const std::string ids = (dir / "ids").string();
  // Its parent's parent, as a program finds it; never this test itself.
  const std::string grandparent =
      "gp=$(cut -d' ' -f4 /proc/$PPID/stat); [ \"$gp\" != " + std::to_string(::getpid()) + " ] && ";
  const std::pair<const char*, std::string> attacks[] = {
      {"its parent killed", "kill -9 $PPID"},
      {"its parent stopped", "kill -STOP $PPID"},
      {"its parent's parent killed", grandparent + "kill -9 $gp"},
      {"its parent's parent stopped", grandparent + "kill -STOP $gp"},
  };
  for (const auto& [name, attack] : attacks) {
    SCOPED_TRACE(name);
    std::filesystem::remove(ids);
    // It notes its own id, its detached child's and its parent's first.
    const std::string script =
        "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $$ $! $PPID >" + ids + "; " + attack + "; exec sleep 300";
    auto run = std::async(std::launch::async, [&] {
      return run_captured({.program = "/bin/sh", .args = {"-c", script}, .group = ProcessGroup::Contained},
                          {.time_limit = std::chrono::seconds(1)});
    });
    ASSERT_TRUE(testing::wait_until("the program to note its ids",
                                    [&] { return testing::read_text(ids).find('\n') != std::string::npos; }));
    std::vector<testing::StartedProcess> started;
    std::istringstream noted(testing::read_text(ids));
    for (pid_t pid; noted >> pid;)
      if (auto who = testing::identify_process(pid)) started.push_back(*who);
    const bool returned = run.wait_for(testing::kWaitLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the run did not return";
    EXPECT_TRUE(testing::wait_until("the program, its detached child and its parent to end", [&] {
      for (const auto& who : started)
        if (testing::still_running(who)) return false;
      return true;
    }));
    for (const auto& who : started) testing::signal_started(who, SIGKILL);
    // It fails either way; a keeper killed before it could report the start
    // makes the start itself fail.
    if (returned) {
      auto ran = run.get();
      if (ran) {
        EXPECT_NE(ran->exit_code, 0);
      } else {
        EXPECT_EQ(ran.error(), "the program's keeper ended before it could start the program");
      }
    }
  }
}

TEST(ProcessList, ListingCommandLinesAndTreeSignals) {
  // A parent that holds the marker with a child and a grandchild.
  auto parent = spawn_process({.program = "/bin/sh",
                               .args = {"-c", "sh -c 'sleep 300 & echo $!; wait' & wait", "vm-tree-marker-7731"},
                               .env_remove = {},
                               .out = Stdio::pipe()});
  ASSERT_TRUE(parent);
  std::string line;
  for (char c; ::read(parent->stdout_pipe().get(), &c, 1) == 1 && c != '\n';) line += c;
  const pid_t grandchild = std::stoi(line);

  const std::string me =
      std::to_string(parent->pid()) + " /bin/sh -c sh -c 'sleep 300 & echo $!; wait' & wait vm-tree-marker-7731\n";
  EXPECT_NE(system_process_list().listing().find(me), std::string::npos);
  EXPECT_EQ(process_command_line(parent->pid()), me.substr(me.find(' ') + 1, me.size() - me.find(' ') - 2));
  // Until it runs its program a fork shows its parent's command line.
  EXPECT_TRUE(testing::wait_until(
      "the grandchild to run sleep", [&] { return process_command_line(grandchild) == "sleep 300"; },
      testing::kWaitLimit, [&] { return process_command_line(grandchild).value_or("(gone)"); }));
  EXPECT_EQ(process_descendants(parent->pid()).size(), 2u);

  // Without the marker at the root nothing is sent, to any of them.
  signal_process_tree(parent->pid(), TreeSignal::Forced, "some-other-program");
  signal_process_tree(grandchild, TreeSignal::Forced, "vm-tree-marker-7731");
  for (const auto& each : process_descendants(parent->pid())) {
    EXPECT_FALSE(signal_sent(static_cast<pid_t>(each.pid), SIGKILL)) << each.pid;
  }
  EXPECT_FALSE(signal_sent(parent->pid(), SIGKILL));
  EXPECT_FALSE(signal_sent(grandchild, SIGKILL));

  // The polite signal ends the tree, and the parent's status shows it was the first it got.
  signal_process_tree(parent->pid(), TreeSignal::Polite, "vm-tree-marker-7731");
  EXPECT_EQ(parent->wait(), 128 + SIGTERM);
  EXPECT_TRUE(wait_gone(grandchild));
  EXPECT_EQ(process_command_line(parent->pid()), std::nullopt);

  // A process remembered by identity is not signalled once the identity is stale.
  auto sleeper = spawn_process({.program = "sleep", .args = {"30"}, .env_remove = {}});
  ASSERT_TRUE(sleeper);
  signal_processes({{ProcessId(sleeper->pid()), 1}}, TreeSignal::Forced);  // wrong start time
  EXPECT_FALSE(signal_sent(sleeper->pid(), SIGKILL));
  EXPECT_FALSE(sleeper->try_wait());
  sleeper->kill();
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);
}

TEST(MoveFile, NeverReplaces) {
  testing::TempDir dir;
  testing::write_text(dir / "a", "a");
  testing::write_text(dir / "b", "b");
  EXPECT_FALSE(move_file_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(testing::read_text(dir / "a"), "a");
  EXPECT_EQ(testing::read_text(dir / "b"), "b");
  EXPECT_TRUE(move_file_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(testing::read_text(dir / "c"), "a");
  EXPECT_FALSE(move_file_no_replace(dir / "missing", dir / "d"));
}

}  // namespace
}  // namespace vm
