// The first live prerequisite: exchange credentials stored by the engine.
// The engine keeps "configured" or "credentials.json" (a file or a folder)
// in its own folder, `AppState::app_data_dir`; the shell only tests whether
// either exists.
#pragma once

#include <filesystem>

namespace vm {

// True when either marker exists in `app_data_dir`. Never fails; callable
// from any thread.
bool credentials_configured(const std::filesystem::path& app_data_dir);

}  // namespace vm
