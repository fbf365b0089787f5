// Test support: the program's name in lower case, as the app's configuration
// gives it (desktop::ProductNames::program) to the pieces that name folders
// after it: the per-user sealing key's folder and the runtime folder. Tests
// check those folders by their real paths.
#pragma once

#include <string_view>

namespace vm::testing {

inline constexpr std::string_view kProgram = "velmarin";

}  // namespace vm::testing
