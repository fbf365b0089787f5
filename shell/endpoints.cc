#include "shell/endpoints.h"

#include <nlohmann/json.hpp>

#include "engine/runtime_file.h"
#include "engine/start_failure.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "shared/engine_files.h"
#include "shared/install_note.h"
#include "shared/server_record.h"

namespace vm {
namespace {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> engine_token(const std::filesystem::path& app_data_dir) {
  auto bytes = read_small_file(app_data_dir / kEngineTokenFile, kEngineTokenLimit);
  if (!bytes) return std::nullopt;
  return parse_engine_token(*bytes);
}

}  // namespace

std::optional<std::string> parse_engine_token(std::string_view file_bytes) {
  if (!is_valid_utf8(file_bytes)) return std::nullopt;
  auto token = trim_space(file_bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void serialize_engine_endpoint(std::string& out, std::string_view key, const EngineEndpoint& endpoint) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += json_string(key);
  out += ":{\"running\":";
  out += endpoint.running ? "true" : "false";
  if (endpoint.port) {
    const std::string port = std::to_string(*endpoint.port);
    out += ",\"port\":" + port + ",\"url\":\"http://127.0.0.1:" + port + "\"}";
  } else {
    out += ",\"port\":null,\"url\":null";
    if (endpoint.start_error) out += ",\"start_error\":" + json_string(*endpoint.start_error);
    out += '}';
  }
}

std::string get_endpoints(AppState& state) {
  EngineSlots::Lock slots(state.engine_slots);
  auto token = engine_token(state.app_data_dir);
  // A refused server folder keeps the local bots from starting: the page
  // hears why as each one's start error.
  const Result<std::optional<ServerInfo>> server = read_server_record(state.data_dir, state.program);
  // Without a record, a note that keeps the bots here stopped says why.
  std::optional<std::string> held;
  if (server && !*server)
    if (std::optional<InstallNote> pending = load_install_note(state.data_dir);
        pending && keeps_bots_stopped_here(*pending))
      held = pending_message(*pending);
  EngineEndpoint endpoints[2];
  for (EngineMode mode : kEngineModes) {
    // An engine that was killed or crashed is reaped here: its runtime file
    // may still name the port it had, which nothing answers any more. One
    // that ended at start leaves the sentence why.
    take_ended_engine(slots, state.data_dir, mode);
    auto& e = endpoints[slot_index(mode)];
    e.running = slots.has(mode);
    if (e.running) e.port = read_engine_port(state.data_dir, mode);
    else if (!server) e.start_error = server.error();
    else if (held) e.start_error = held;
    else e.start_error = slots.failure(mode);
  }

  std::string out = "{\"token\":";
  out += token ? json_string(*token) : "null";
  serialize_engine_endpoint(out, "sim", endpoints[0]);
  serialize_engine_endpoint(out, "live", endpoints[1]);
  out += ",\"data_dir\":" + json_string(to_utf8_lossy(state.data_dir.string()));
  out += ",\"server\":";
  out += server && *server ? serialize_server_info(**server) : "null";
  out += '}';
  return out;
}

}  // namespace vm
