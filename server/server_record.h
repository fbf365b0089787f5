// TEMPORARY stand-in until the record lands on main; replaced on merge.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include "platform/result.h"
namespace vm {
// Holds what is known of one server, with functions that derive the places below a data folder and
// load or save the record there; two records are equal when all their fields are.
struct ServerInfo {
  std::string host, url, token, version;
  uint64_t installed_at = 0;
  bool https_ok = false;
  bool operator==(const ServerInfo&) const = default;
};
std::filesystem::path server_dir(const std::filesystem::path& data_dir);
std::filesystem::path ssh_key_path(const std::filesystem::path& data_dir);
std::filesystem::path install_log_path(const std::filesystem::path& data_dir);
std::filesystem::path server_json_path(const std::filesystem::path& data_dir);
uint64_t unix_now();
// Answers nullopt when the record can't be opened or its last values, the time and the HTTPS flag,
// don't parse.
std::optional<ServerInfo> load_server_info(const std::filesystem::path& data_dir);
Result<void> save_server_info(const std::filesystem::path& data_dir, const ServerInfo& info);
std::string serialize_server_info(const ServerInfo& info);
}
