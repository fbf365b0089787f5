// The start-up launch of the local engines, run once on the start-up thread.
#pragma once

#include <filesystem>

#include "desktop/app.h"

namespace vm {

void autostart_engines(desktop::AppHandle app, const std::filesystem::path& data_dir);

}  // namespace vm
