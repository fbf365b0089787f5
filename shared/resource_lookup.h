// Finding a file or folder among the program's installed resources (the
// engine under "binaries/", the server installer under "server/"). The shell
// answers it from the framework's resource folder; tests hand in their own
// folder. Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vm {

// The path of `relative` inside the resource folder when it exists there,
// else none.
using ResourceLookup = std::function<std::optional<std::filesystem::path>(std::string_view relative)>;

}  // namespace vm
