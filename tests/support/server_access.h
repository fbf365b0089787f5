// Test support: the server folder of a test's data folder, opened as the
// commands open it, and a typed server address, parsed as the commands
// parse it. A refusal fails the test that asked.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "shared/server_address.h"
#include "shared/server_record.h"

namespace vm::testing {

inline ServerFolder server_folder_of(const std::filesystem::path& data_dir) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) throw std::runtime_error("the test's server folder was refused: " + folder.error());
  return std::move(folder).value();
}

inline ServerAddress parsed_address(std::string_view typed) {
  Result<ServerAddress> address = parse_server_address(typed);
  if (!address) throw std::runtime_error("the test's server address was refused: " + address.error());
  return std::move(address).value();
}

}  // namespace vm::testing
