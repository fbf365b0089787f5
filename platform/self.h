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

// Turns core dumps off for this process and, since the limit is inherited
// and cannot be raised again, for every process it starts: a crash must not
// write the exchange key that this program and the engines hold in memory
// to disk. Call first thing in main.
void turn_off_core_dumps();

// Replaces this process with a fresh start of `executable` with `argv`
// (argv[0] included). Descriptors opened close-on-exec are given up. Returns
// only when the start fails, with the OS text; the caller then ends itself.
Error restart_program(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace vm
