// The compiled-in context: the window, the permission grant and the icon.
#include <set>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "context/permissions.h"
#include "context/window_icon.h"
#include "desktop/permission_check.h"
#include "tests/support/program_name.h"

namespace vm {
namespace {

TEST(AppContext, OneMainWindowAsConfigured) {
  auto ctx = build_app_context_on_own_thread(embedded_assets());
  // An assertion that stops the test, since windows[0] is read next.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Torvessan");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 860));
  EXPECT_EQ(w.min_size, (std::pair{980, 640}));
  EXPECT_TRUE(w.center && w.dark_theme && w.resizable && w.maximizable);
  EXPECT_EQ(ctx.config.identifier, "com.velmarin.desktop");
  // The folders named after the program (the runtime folder, the sealing
  // key's folder, the install tree) keep the names the tests check them by.
  EXPECT_EQ(desktop::product_names(ctx.config).program, testing::kProgram);
  EXPECT_FALSE(ctx.config.content_security_policy);
  ASSERT_TRUE(ctx.assets);
  // The table's keys begin with a slash, while the configured start page is written without one.
  EXPECT_TRUE(ctx.assets->get("/index.html"));
  ASSERT_EQ(ctx.page_scripts.size(), 1u);
  EXPECT_NE(ctx.page_scripts[0].find("__VELMARIN__"), std::string::npos);
}

TEST(AppContext, PackageDetailsAreTheProducts) {
  const auto config = shell_config();
  const auto package = package_details();
  EXPECT_EQ(package.name, "Velmarin");
  EXPECT_EQ(package.name, config.product_name);
  EXPECT_EQ(package.authors, package.name);
  EXPECT_EQ(package.description, package.name);
  EXPECT_EQ(package.internal_name, desktop::product_names(config).program);
  EXPECT_EQ(package.internal_name, testing::kProgram);
  EXPECT_EQ(config.version, "0.1.11");
  // The configuration holds the version as text and the package holds it parsed, so a change to
  // only one of them fails here.
  EXPECT_TRUE(desktop::SemVer::parse(config.version) == package.version) << "one version, parsed";
}

TEST(PermissionGrant, NinetyThreeCommandsForMainOnly) {
  auto grant = permission_grant();
  std::set<std::string_view> names;
  for (const auto& p : grant) {
    names.insert(p.command);
    EXPECT_EQ(p.window, "main") << p.command;
  }
  EXPECT_EQ(grant.size(), 93u);
  // The set drops repeats: 93 entries with one command granted twice would leave 92 names.
  EXPECT_EQ(names.size(), 93u) << "no command is granted twice";

  for (const char* granted : {"event:listen", "event:unlisten", "event:emit", "event:emit_to", "window:start_dragging",
                              "window:internal_toggle_maximize", "window:is_maximized", "app:version", "menu:popup",
                              "path:join", "tray:new", "webview:internal_toggle_devtools", "resources:close"})
    EXPECT_TRUE(desktop::permission_granted(grant, granted, "main")) << granted;

  // Names must match whole. A trailing space, another capital or a bare "window:" is refused, and
  // granting window:internal_toggle_maximize doesn't grant window:toggle_maximize.
  for (const char* refused :
       {"window:set_size", "window:close", "window:hide", "window:set_position", "window:toggle_maximize",
        "window:start_resize_dragging", "updater:check", "updater:download_and_install", "app:app_hide",
        "webview:create_webview", "get_endpoints", "event:listen ", "Event:listen", "window:"})
    EXPECT_FALSE(desktop::permission_granted(grant, refused, "main")) << refused;

  // The window label is matched whole too: "main2" begins with "main" and still gets nothing, nor
  // does an empty label.
  EXPECT_FALSE(desktop::permission_granted(grant, "event:listen", "other"));
  EXPECT_FALSE(desktop::permission_granted(grant, "event:listen", "main2"));
  EXPECT_FALSE(desktop::permission_granted(grant, "event:listen", ""));
}

TEST(WindowIcon, MascotOnARoundedTile) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // Four bytes a pixel, 32 * 32 * 4 = 4096; the size is asserted first because the reads below
  // index into the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Points at the red byte of pixel (x, y), with green, blue and alpha after it; rows run from the
  // top. px(16, 3) starts at (3 * 32 + 16) * 4 = 448, and px(31, 31) at 4092, the last pixel.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(16, 3)[3], 255);
  EXPECT_EQ(px(16, 3)[0], 255) << "white tile above the head";
  const auto* head = px(16, 24);
  EXPECT_EQ(head[3], 255);
  // Bounds and not exact values, so a slight change of the shade still passes.
  EXPECT_LT(head[0], 100);
  EXPECT_GT(head[2], head[1]) << "purple, not grey";
  EXPECT_EQ(default_window_icon().rgba, icon.rgba) << "always the same art";
}

}  // namespace
}  // namespace vm
