#include "shared/engine_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/account_names.h"

namespace vm {
namespace {

std::string installer_text() {
  const char* source = std::getenv("VELMARIN_SOURCE_DIR");
  if (source == nullptr) return {};
  std::ifstream in(std::string(source) + "/resources/server/install.sh");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

TEST(EngineFiles, TheInstallersAccountListIsTheProgramsOwn) {
  const std::string script = installer_text();
  ASSERT_FALSE(script.empty()) << "install.sh not found under VELMARIN_SOURCE_DIR";
  const std::string start = "\nallowed=\"";
  const auto at = script.find(start);
  ASSERT_NE(at, std::string::npos) << "install.sh has no allowed=\"…\" list";
  const auto end = script.find('"', at + start.size());
  ASSERT_NE(end, std::string::npos);
  std::istringstream words(script.substr(at + start.size(), end - at - start.size()));
  std::vector<std::string> installer;
  for (std::string word; words >> word;) installer.push_back(word);

  std::vector<std::string> program = account_file_variants(account_base_names());
  for (std::string_view marker : {kCredentialsFile, kConfiguredMarker}) program.emplace_back(marker);
  EXPECT_EQ(installer, program);
}

// Beside the list, the installer names the engine's files where it starts
// the bots (each unit's log, database, state and starting amount), where it
// reads a bot's log, where a database's companions are matched and where the
// pick-strategy markers are made. Each of those names is the program's, in its place: a rename here
// that the installer misses would start a bot on an empty account.
TEST(EngineFiles, TheInstallersOtherEngineFileNamesAreTheProgramsOwn) {
  const std::string script = installer_text();
  ASSERT_FALSE(script.empty()) << "install.sh not found under VELMARIN_SOURCE_DIR";
  const EngineFiles& live = kLiveEngineFiles;
  const EngineFiles& sim = kSimulationEngineFiles;
  const std::string amount(kStartingAmountFile);
  const std::string places[] = {
      joined({"exec >>", live.log_file, " 2>&1"}),
      joined({"--db ", live.database, " --state ", live.state_file, " "}),
      joined({"exec >>", sim.log_file, " 2>&1"}),
      joined({"--db ", sim.database, " --state ", sim.state_file, " "}),
      joined({"if [ -f ", amount, " ]; then"}),
      joined({"<", amount, ")\""}),
      joined({"for db in ", sim.database, " ", live.database, "; do"}),
      joined({"for marker in ", sim.pick_strategy_marker, " ", live.pick_strategy_marker, "; do"}),
      joined({"log=", live.log_file, "; else"}),
      joined({"log=", sim.log_file, "; fi"}),
  };
  for (const std::string& place : places) EXPECT_NE(script.find(place), std::string::npos) << place;

  // And no name of the engine's kind that the program does not know.
  const std::vector<std::string> accounts = account_file_variants(account_base_names());
  std::set<std::string> known(accounts.begin(), accounts.end());
  for (const EngineFiles* files : {&live, &sim})
    for (std::string_view name : {files->log_file, files->pick_strategy_marker, files->runtime_file})
      known.emplace(name);
  const std::regex engine_name(R"([.\w-]*(sarnith_\w|bot\.log|paper_balance)[.\w-]*)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), engine_name); it != std::sregex_iterator(); ++it) {
    std::string name = it->str();
    while (!name.empty() && name.back() == '.') name.pop_back();  // a sentence's full stop
    EXPECT_TRUE(known.contains(name)) << name << " in install.sh is no engine file the program knows";
  }
}

}  // namespace
}  // namespace vm
