// The application's compiled-in context: configuration, window, update
// settings, package details, permission grant and embedded page. Nothing is
// read from the computer; changing a value means building the program again.
#pragma once

#include <memory>

#include "desktop/app_context.h"

namespace vm {

// The configuration proper.
desktop::ShellConfig shell_config();
desktop::PackageDetails package_details();

// The whole context around the given asset table. Called once, on the
// context thread; a constant that does not parse ends the process.
desktop::AppContext build_app_context(std::unique_ptr<desktop::AssetTable> assets);

// Runs build_app_context on its own 8 MiB thread and waits for it.
desktop::AppContext build_app_context_on_own_thread(std::unique_ptr<desktop::AssetTable> assets);

}  // namespace vm
