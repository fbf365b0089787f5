#include "context/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "context/identity.h"
#include "context/permissions.h"
#include "context/window_icon.h"
#include "desktop/bridge_script.h"
#include "platform/result.h"
#include "platform/thread.h"

namespace vm {

// The window fixes these as this application wants them: the bridge in its
// page, no content-security policy, no freeze of the page's prototype.
static_assert(desktop::ShellConfig::global_bridge && !desktop::ShellConfig::content_security_policy &&
              !desktop::ShellConfig::freeze_prototype);

desktop::ShellConfig shell_config() {
  desktop::WindowSettings window;
  window.label = "main";
  window.start_page = "index.html";
  window.title = VELMARIN_BOTS_NAME;
  window.width = 1280;
  window.height = 860;
  window.min_size = std::pair{980, 640};
  window.center = true;
  window.dark_theme = true;
  window.background = "#0F1217";  // the page's --zr-bg
  window.overlay_title_bar = true;

  desktop::ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = VELMARIN_VERSION;
  config.identifier = std::string(kProductIdentifier);
  config.windows = {window};
  config.web_folder = "../webui";
  config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  config.updater.endpoints = {VELMARIN_UPDATE_ENDPOINT};
  config.updater.pubkey = VELMARIN_UPDATE_PUBKEY;
  config.updater.windows_install_mode = "passive";
  return config;
}

desktop::PackageDetails package_details() {
  auto version = desktop::SemVer::parse(VELMARIN_VERSION);
  if (!version) invariant_failed();
  // The package is the product: its authors and its description are the
  // product's name as well, and its internal name is ProductNames::program.
  const std::string name(kProductName);
  return {.name = name,
          .version = *version,
          .authors = name,
          .description = name,
          .internal_name = desktop::product_names(kProductName).program};
}

desktop::AppContext build_app_context(std::unique_ptr<desktop::AssetTable> assets) {
  desktop::AppContext context;
  context.config = shell_config();
  context.assets = std::move(assets);
  context.package = package_details();
  context.permissions = permission_grant();
  context.default_window_icon = default_window_icon();
  // The framework's bridge. The update facility brings no page script of its
  // own: none of its commands is granted to the page.
  context.page_scripts = {desktop::bridge_page_script(desktop::product_names(context.config))};
  return context;
}

desktop::AppContext build_app_context_on_own_thread(std::unique_ptr<desktop::AssetTable> assets) {
  desktop::AppContext result;
  auto ran = run_on_own_thread(8 * 1024 * 1024, [&] { result = build_app_context(std::move(assets)); });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    std::_Exit(1);
  }
  return result;
}

}  // namespace vm
