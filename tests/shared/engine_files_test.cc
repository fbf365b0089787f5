#include "shared/engine_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/account_names.h"

namespace vm {
namespace {

// The installer takes over only the account files the program sends: its
// own spelling of the list must name exactly the program's, or a file the
// move carries is dropped on the server (or one it never sends is let in).
TEST(EngineFiles, TheInstallersAccountListIsTheProgramsOwn) {
  const char* source = std::getenv("VELMARIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/resources/server/install.sh");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string script = text.str();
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

}  // namespace
}  // namespace vm
