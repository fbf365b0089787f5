/*
 * Turns the mode's runtime file into a port: one function parses the text, one adds a single file
 * read, and one repeats that read until a port appears, the caller's check gives up or the time
 * runs out. A file that can't be read or parsed gives no port rather than an error, so the wait
 * simply tries again.
 */
#include "engine/runtime_file.h"

#include <chrono>
#include <thread>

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
  auto text = read_utf8_file(data_dir / engine_files(mode).runtime_file, kRecordFileLimit);
  if (!text) return std::nullopt;
  return parse_runtime_port(*text);
}

std::optional<std::uint16_t> wait_engine_port(const std::filesystem::path& data_dir, EngineMode mode,
                                              std::uint64_t limit_seconds, const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto whole_seconds = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
  };
  // Elapsed time is cut to whole seconds: with a limit of 45, an attempt may still begin at 44.9
  // s, which counts as 44.
  while (whole_seconds() < limit_seconds) {
    if (auto port = read_engine_port(data_dir, mode)) return port;
    // Asked only after a failed read, so a port already published wins over an engine that has
    // since ended.
    if (give_up && give_up()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

void remove_runtime_file(const std::filesystem::path& data_dir, EngineMode mode) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / engine_files(mode).runtime_file, ignored);
}

}  // namespace vm
