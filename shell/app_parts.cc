/*
 * Fetches the managed AppState by reference and wraps resource resolution in a callback.
 */
#include "shell/app_parts.h"

namespace vm {

AppState& app_state(desktop::AppHandle app) { return app.state<AppState>(); }

ResourceLookup resource_lookup(desktop::AppHandle app) {
  return [app](std::string_view relative) { return app.resolve_resource(relative); };
}

}  // namespace vm
