// The update tests' program: the compiled-in context with the update facility
// pointed at the test's feed, key and certificate authority
// (VELMARIN_TEST_UPDATE_FEED, VELMARIN_TEST_UPDATE_PUBKEY,
// VELMARIN_TEST_UPDATE_CA), and the version read from
// share/velmarin/test-version of the installed tree the program runs from, so
// that one build plays two releases: the installed one and its successor.
#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/self.h"
#include "platform/text.h"
#include "shell/app_context_adjustment.h"

namespace vm {

void adjust_app_context(desktop::AppContext& context) {
  auto& updater = context.config.updater;
  if (const char* feed = std::getenv("VELMARIN_TEST_UPDATE_FEED")) updater.endpoints = {feed};
  if (const char* key = std::getenv("VELMARIN_TEST_UPDATE_PUBKEY")) updater.pubkey = key;
  if (const char* ca = std::getenv("VELMARIN_TEST_UPDATE_CA")) updater.ca_file = ca;

  const auto exe = executable_path();
  if (!exe) return;
  auto text = read_file(exe->parent_path().parent_path() / "share/velmarin/test-version");
  if (!text) return;
  auto version = desktop::SemVer::parse(trim_space(*text));
  if (!version) return;
  context.package.version = *version;
  context.config.version = std::string(trim_space(*text));
}

}  // namespace vm
