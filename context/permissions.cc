#include "context/permissions.h"

#include <string_view>

namespace vm {
namespace {

// Laid out by module, one comment per module.
// clang-format off
constexpr std::string_view kGranted[] = {
    // app: its default set
    "app:version", "app:name", "app:identifier", "app:bundle_type", "app:register_listener",
    "app:remove_listener", "app:supports_multiple_windows", "app:framework_version",
    // event: the whole module
    "event:listen", "event:unlisten", "event:emit", "event:emit_to",
    // image: its default set
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // menu: the whole module
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
    "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:text", "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator",
    "menu:set_as_windows_menu_for_nsapp", "menu:set_as_help_menu_for_nsapp", "menu:is_checked",
    "menu:set_checked", "menu:set_icon",
    // path: the whole module
    "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:extname",
    "path:basename", "path:is_absolute",
    // resources
    "resources:close",
    // tray: the whole module
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
    "tray:set_icon_with_as_template", "tray:set_show_menu_on_left_click",
    // webview: its default set
    "webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
    "webview:internal_toggle_devtools",
    // window: the read-only queries, then the two commands behind the page's drag regions
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized",
    "window:is_maximized", "window:is_focused", "window:is_decorated", "window:is_resizable",
    "window:is_maximizable", "window:is_minimizable", "window:is_closable", "window:is_visible",
    "window:is_enabled", "window:title", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:available_monitors", "window:cursor_position", "window:theme",
    "window:is_always_on_top", "window:activity_name", "window:scene_identifier",
    "window:internal_toggle_maximize", "window:start_dragging",
};
// clang-format on

}  // namespace

std::vector<desktop::Permission> permission_grant() {
  std::vector<desktop::Permission> grant;
  grant.reserve(std::size(kGranted));
  for (std::string_view command : kGranted) grant.push_back({command, "main"});
  return grant;
}

}  // namespace vm
