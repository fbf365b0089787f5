#include "engine/runtime_file.h"

#include "platform/files.h"
#include "platform/strict_json.h"

namespace vm {

std::optional<std::uint16_t> parse_runtime_port(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("port");
  if (it == value->end()) return std::nullopt;
  auto port = json_unsigned(*it);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port & 0xFFFF);
}

std::optional<std::uint16_t> read_engine_port(const std::filesystem::path& data_dir, EngineMode mode) {
  auto text = read_utf8_file(data_dir / engine_files(mode).runtime_file);
  if (!text) return std::nullopt;
  return parse_runtime_port(*text);
}

}  // namespace vm
