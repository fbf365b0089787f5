// What the framework is told about an application at build time: its
// configuration, its window, its update settings, its package details, the
// permission grant of the built-in commands and its embedded web assets.
// Built once (by the application's context builder), read-only afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct WindowSettings {
  std::string label;
  std::string start_page;  // a path inside the embedded assets
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool center = false;
  bool dark_theme = false;
  // Only a macOS window draws its page under the title bar; this window keeps
  // its native, decorated frame and title bar whatever this says.
  bool overlay_title_bar = false;
  // What the window shows before its page first draws ("#RRGGBB"; empty:
  // the toolkit's own background): the page's background colour, so that
  // no grey frame comes before the page.
  std::string background;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  // How a Windows installer runs ("passive": with its progress, asking
  // nothing); only the Windows facility reads it. Here a package is always
  // unpacked and swapped in whole (desktop/update_package.h).
  std::string windows_install_mode;
  // The largest package accepted; a larger one is refused while it downloads.
  std::uint64_t max_package_bytes = 512ull << 20;
  // Every request ends after its time limit in all, and as soon as it brings
  // less than low_speed_bytes a second for low_speed_time: a feed or package
  // that trickles is refused, never waited on for days.
  std::chrono::seconds feed_time_limit{30};
  std::chrono::seconds package_time_limit{30 * 60};
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // Seams for tests, unset in a release: the only certificate authority to
  // trust instead of the system store, and the installed program to update
  // instead of the running one.
  std::optional<std::string> ca_file;
  std::optional<std::string> program;
};

struct ShellConfig {
  // Also the window's class to the desktop (on X11 the class of WM_CLASS),
  // which the installed desktop entry names as its StartupWMClass.
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // Records of the build, which nothing at run time reads: the folder the
  // page was embedded from, relative to the shell's sources (the build
  // embeds that folder; the window serves only the asset table), and the
  // icon files the build makes, relative to the build folder (the window's
  // icon is AppContext::default_window_icon). A test holds both to the build.
  std::string web_folder;
  std::vector<std::string> icon_files;
  UpdaterSettings updater;

  // What this window fixes for every page of its own, whatever an
  // application would want: the bridge's global is always put into the page
  // (the page scripts of AppContext), no response carries a
  // content-security policy (the asset table's script digests are kept for a
  // policy that this window never sends), and the page's object prototype is
  // never frozen.
  static constexpr bool global_bridge = true;
  static constexpr std::optional<std::string_view> content_security_policy = std::nullopt;
  static constexpr bool freeze_prototype = false;
};

// The names the framework makes from ShellConfig::product_name, so that no
// piece below the configuration spells the product itself. `program` is the
// product name in lower case: the page's scheme (its origin is
// "<program>://app"), the bridge's script world, message handler, events and
// drag attribute, and the install folders bin/<program> and share/<program>. The
// page reaches the bridge as window.__<PROGRAM>__.
struct ProductNames {
  std::string name;  // as the configuration writes it: the data folder's name
  std::string program;
  std::string scheme() const { return program; }
  std::string origin() const;
  std::string bridge_global() const;
};

// The host of the page's origin, the same for every product.
inline constexpr std::string_view kPageHost = "app";

ProductNames product_names(std::string_view product_name);
ProductNames product_names(const ShellConfig& config);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Parses "MAJOR.MINOR.PATCH"; none for anything else.
  static std::optional<SemVer> parse(std::string_view text);
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

struct PackageDetails {
  std::string name;  // also the application's name to a WebDriver session
  SemVer version;
  // The executable's version resource on Windows carries these two; nothing
  // of this Linux build shows them (the desktop entry has its own comment).
  std::string authors;
  std::string description;
  // The program's name to the desktop: the window's instance name on X11 and
  // its application id on Wayland, and so also the name of the installed
  // desktop entry ("<internal name>.desktop") and icon.
  std::string internal_name;
};

// The embedded page files, served through the private origin.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The file's bytes for a key such as "/index.html", or none.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // The script digests ("'sha256-…'"), in key order, then the page's own.
  virtual std::vector<std::string> csp_hashes(std::string_view html_key) const = 0;
};

// One granted built-in command ("module:command"), for the shell's own page
// in the windows whose label matches.
struct Permission {
  std::string_view command;
  std::string_view window;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  ShellConfig config;
  std::unique_ptr<AssetTable> assets;
  Icon default_window_icon;
  PackageDetails package;
  std::vector<Permission> permissions;
  std::vector<std::string> page_scripts;
};

}  // namespace desktop
