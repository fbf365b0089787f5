// TEMPORARY stand-in until the record lands on main; removed on merge.
#include "server/server_record.h"
#include <chrono>
#include <fstream>
namespace vm {
namespace fs = std::filesystem;
// Keeps the record as plain text in the server folder, which each path function creates first, so
// even asking for a path touches the disk. Load reads the fields in the order save writes them, so
// the two must change together.
fs::path server_dir(const fs::path& d) { std::error_code ec; fs::create_directories(d / "server", ec); return d / "server"; }
fs::path ssh_key_path(const fs::path& d) { return server_dir(d) / "id_ed25519"; }
fs::path install_log_path(const fs::path& d) { return server_dir(d) / "install.log"; }
fs::path server_json_path(const fs::path& d) { return server_dir(d) / "server.json"; }
uint64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }
std::optional<ServerInfo> load_server_info(const fs::path& d) {
  std::ifstream in(server_json_path(d)); if (!in) return std::nullopt;
  // An empty value still takes its line, which keeps later fields in place; a fifth line
  // "1700000000 1" then gives that time and true.
  ServerInfo i; std::getline(in, i.host); std::getline(in, i.url); std::getline(in, i.token); std::getline(in, i.version);
  in >> i.installed_at >> i.https_ok; if (!in) return std::nullopt; return i; }
Result<void> save_server_info(const fs::path& d, const ServerInfo& i) {
  std::ofstream out(server_json_path(d)); out << i.host << "\n" << i.url << "\n" << i.token << "\n" << i.version << "\n" << i.installed_at << " " << i.https_ok;
  return {}; }
// Not the form save writes: only host and token, so load can't read it back.
std::string serialize_server_info(const ServerInfo& i) { return "{\"host\":\"" + i.host + "\",\"token\":\"" + i.token + "\"}"; }
}
