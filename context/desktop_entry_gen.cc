// Build step: writes the program's desktop entry, the file through which a
// Linux desktop lists it in its application menu and pairs its window with
// its icon. Every value that the window also shows or carries comes from the
// compiled-in configuration, so the two cannot drift apart: the name is the
// window's title, the window class is the one the window sets
// (desktop/app_context.h), and the program and icon are called by the
// internal name, as the install lays them out (ICON under
// share/icons/hicolor), and a search for the product's name finds the entry
// through its keywords.
//
//   velmarin_desktop_entry OUTPUT.desktop
//
// OUTPUT is written whole and then moved into place. Exits non-zero with one
// line on standard error when it cannot be written.
#include <cstdio>
#include <filesystem>
#include <string>

#include "context/app_context.h"
#include "platform/atomic_write.h"

namespace {

// What a menu shows under the name, and the words a search finds it by
// besides the product's own name (the menu's name is the window's title,
// which differs from it).
constexpr const char* kComment = "Run and watch your Kalshi trading bots";
constexpr const char* kGenericName = "Trading Bot Supervisor";
constexpr const char* kKeywords = "Kalshi;trading;bot;prediction;market;";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmarin_desktop_entry OUTPUT.desktop\n");
    return 2;
  }
  const desktop::ShellConfig config = vm::shell_config();
  const desktop::PackageDetails package = vm::package_details();
  const std::string& program = package.internal_name;

  // No field codes after Exec: the program takes no file or address.
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + config.windows.front().title + "\n";
  entry += std::string("GenericName=") + kGenericName + "\n";
  entry += std::string("Comment=") + kComment + "\n";
  entry += "Exec=" + program + "\n";
  entry += "Icon=" + program + "\n";
  entry += "Terminal=false\n";
  entry += "Categories=Office;Finance;\n";
  entry += "Keywords=" + config.product_name + ";" + kKeywords + "\n";
  entry += "StartupWMClass=" + config.product_name + "\n";

  const std::filesystem::path output = argv[1];
  std::filesystem::path tmp = output;
  tmp += ".tmp";
  if (auto failed = vm::write_file_atomically(output, entry, {.temporary = tmp, .permissions = 0644})) {
    std::fprintf(stderr, "velmarin_desktop_entry: cannot write %s: %s\n", argv[1], failed->os_text.c_str());
    return 1;
  }
  return 0;
}
