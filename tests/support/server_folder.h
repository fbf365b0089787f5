// Test support: the server folder of a test's data folder, opened as the
// commands open it. A refusal fails the test that asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "shared/server_record.h"

namespace vm::testing {

inline ServerFolder server_folder_of(const std::filesystem::path& data_dir) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) throw std::runtime_error("the test's server folder was refused: " + folder.error());
  return std::move(folder).value();
}

}  // namespace vm::testing
