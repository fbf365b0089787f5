// Every file the shell writes is the earlier file or the whole new one,
// whenever the writer dies: a real writer process, killed with SIGKILL at
// random moments while it rewrites the file over and over.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/data_protection.h"
#include "shared/amount.h"
#include "shared/legal.h"
#include "tests/shared/crash_safety_files.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"

extern char** environ;

namespace vm::testing {
namespace {

pid_t start_writer(const std::string& kind, const std::filesystem::path& data_dir) {
  std::string program = KILL_WRITER;
  std::string folder = data_dir.string();
  char* argv[] = {program.data(), const_cast<char*>(kind.c_str()), folder.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class CrashSafety : public ::testing::Test {
 protected:
  CrashSafety() {
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("HOME", (root / "home").string());
    std::filesystem::create_directories(data);
  }
  // Kills a writer of `kind` at random moments; after each kill `whole`
  // answers "" or what is wrong with the file.
  void kill_writers(const std::string& kind, const std::function<std::string()>& whole, int rounds = 60) {
    std::mt19937 rng(15);
    std::uniform_int_distribution<int> micros(500, 15000);
    for (int round = 0; round < rounds; ++round) {
      pid_t pid = start_writer(kind, data);
      std::this_thread::sleep_for(std::chrono::microseconds(micros(rng)));
      kill_and_reap(pid);
      std::string fault = whole();
      ASSERT_EQ(fault, "") << kind << ", round " << round;
    }
  }

  TempDir root;
  ScopedEnv env;
  std::filesystem::path data = root / "data";
};

TEST_F(CrashSafety, ServerRecord) {
  ASSERT_TRUE(save_server_info(data, vm::testing::kProgram, server_record_variant(0)));
  kill_writers("server_json", [&]() -> std::string {
    auto info = load_server_info(data, vm::testing::kProgram);
    if (!info) return "server.json reads as no record";
    if (*info != server_record_variant(0) && *info != server_record_variant(1)) return "server.json holds a mix";
    return "";
  });
}

TEST_F(CrashSafety, LegalAcceptance) {
  ASSERT_TRUE(record_legal_acceptance(data));
  kill_writers("legal", [&]() -> std::string {
    const std::string text = read_text(data / "legal_acceptance.json");
    auto record = parse_legal_record(text);
    if (!record || !record->accepted_at) return "legal_acceptance.json is cut: '" + text + "'";
    if (text != legal_acceptance_text(*record->accepted_at)) return "legal_acceptance.json is not a whole record";
    if (!legal_accepted(data)) return "the acceptance no longer counts";
    return "";
  });
}

TEST_F(CrashSafety, StartingAmount) {
  ASSERT_TRUE(write_starting_amount(data, amount_variant(0)));
  kill_writers("paper_balance", [&]() -> std::string {
    const std::string text = read_text(data / "paper_balance");
    auto amount = starting_amount(data);
    if (!amount) return "paper_balance holds no amount: '" + text.substr(0, 40) + "'";
    if (*amount != amount_variant(0) && *amount != amount_variant(1)) return "paper_balance holds " + text;
    if (text != amount_text(*amount)) return "paper_balance is not the amount's text";
    return "";
  });
}

TEST_F(CrashSafety, DataProtectionKey) {
  // The key is made once per user, by the first seal; a kill while it is
  // made leaves no key or the whole key, never a short one that would make
  // every sealed token unreadable later.
  const auto key = root / "config" / "velmarin" / "data-protection.key";
  kill_writers("protection_key", [&]() -> std::string {
    std::error_code ec;
    if (std::filesystem::exists(key, ec)) {
      auto size = std::filesystem::file_size(key, ec);
      if (size != 32) return "the key file holds " + std::to_string(size) + " bytes";
      std::filesystem::remove(key, ec);
    }
    return "";
  });
  // A writer left alone makes the key, and what it seals opens here.
  pid_t pid = start_writer("protection_key", data);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto sealed = protect_for_user(vm::testing::kProgram, "bots-token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(unprotect_for_user(vm::testing::kProgram, *sealed), "bots-token");
}

}  // namespace
}  // namespace vm::testing
