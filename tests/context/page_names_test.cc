// The page as it is embedded in the program, against the names the shell
// gives the window. The shell makes the bridge's global and the drag
// attribute from the product's name (desktop::ProductNames); the page spells
// both as literals (js/shell.js, index.html). A rename that reached only one
// side would build a window whose page finds no shell and cannot be dragged,
// with nothing failing but this test.
//
// Also the two configuration values that record the build rather than steer
// the window: the web folder is the folder embedded, and the icon files are
// the ones the build made.
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "desktop/bridge_script.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() { return fs::path(std::getenv("VELMARIN_SOURCE_DIR")); }

// The page's own files, by their keys in the table.
std::vector<std::string> page_keys(const fs::path& folder) {
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), folder).generic_string());
  return keys;
}

// Every distinct match of `pattern` in the embedded files whose key ends in
// one of `extensions`.
std::set<std::string> spellings(const desktop::AssetTable& assets, const std::vector<std::string>& keys,
                                const std::regex& pattern, std::initializer_list<std::string_view> extensions) {
  std::set<std::string> found;
  for (const auto& key : keys) {
    const bool text = std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) {
      return key.size() >= ext.size() && key.compare(key.size() - ext.size(), ext.size(), ext) == 0;
    });
    if (!text) continue;
    auto bytes = assets.get(key);
    if (!bytes) {
      ADD_FAILURE() << key << " is not in the embedded page";
      continue;
    }
    for (std::sregex_iterator it(bytes->begin(), bytes->end(), pattern), end; it != end; ++it) found.insert(it->str());
  }
  return found;
}

TEST(PageNames, ThePageSpellsTheNamesTheShellInjects) {
  auto ctx = build_app_context_on_own_thread(embedded_assets());
  ASSERT_TRUE(ctx.assets);
  const desktop::ProductNames names = desktop::product_names(ctx.config);
  const std::string global = names.bridge_global();
  const std::string drag = desktop::drag_attribute(names);
  const auto keys = page_keys(source_dir() / "webui");

  // The injected script defines the global and moves the window from the
  // attribute's elements.
  ASSERT_EQ(ctx.page_scripts.size(), 1u);
  const std::string& bridge = ctx.page_scripts[0];
  EXPECT_NE(bridge.find("Object.defineProperty(window, '" + global + "'"), std::string::npos);
  EXPECT_NE(bridge.find("const DRAG = '" + drag + "';"), std::string::npos);

  // The page looks the shell up under that global and under no other.
  auto shell_js = ctx.assets->get("/js/shell.js");
  ASSERT_TRUE(shell_js);
  EXPECT_NE(shell_js->find("export const BRIDGE_NAME = '" + global + "';"), std::string::npos)
      << "js/shell.js looks for another global than " << global;
  EXPECT_EQ(spellings(*ctx.assets, keys, std::regex("__[A-Z][A-Z0-9_]*__"), {".js", ".html"}),
            std::set<std::string>{global});

  // Every drag region of the page carries the attribute the bridge reads.
  EXPECT_EQ(spellings(*ctx.assets, keys, std::regex("data-[A-Za-z0-9_-]*-drag-region"), {".js", ".html", ".css"}),
            std::set<std::string>{drag});
}

TEST(PageNames, TheBuildRecordsMatchWhatWasBuilt) {
  const desktop::ShellConfig config = shell_config();

  // The web folder, relative to the shell's sources, is the folder whose
  // every file the program serves.
  const fs::path web = fs::weakly_canonical(source_dir() / "shell" / config.web_folder);
  EXPECT_EQ(web, fs::weakly_canonical(source_dir() / "webui"));
  auto assets = embedded_assets();
  for (const auto& key : page_keys(web)) EXPECT_TRUE(assets->get(key)) << key << " is not embedded";

  // The icon files are those the build made, in its icons folder.
  const fs::path build = VELMARIN_BUILD_DIR;
  ASSERT_EQ(config.icon_files.size(), 5u);
  for (const auto& icon : config.icon_files) {
    std::error_code ec;
    EXPECT_GT(fs::file_size(build / icon, ec), 0u) << icon << ": " << ec.message();
  }
}

}  // namespace
}  // namespace vm
