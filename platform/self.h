// The running program itself: where its executable is, and starting it
// afresh in place of this process. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vm {

// The absolute path of the running executable. On failure the OS text.
Result<std::filesystem::path> executable_path();

// Replaces this process with a fresh start of `executable` with `argv`
// (argv[0] included). Descriptors opened close-on-exec are given up. Returns
// only when the start fails, with the OS text; the caller then ends itself.
Error restart_program(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace vm
