#include "engine/start_failure.h"

#include "engine/runtime_file.h"
#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vm {
namespace {

// An error sentence is one line; the tail only needs to reach back to it.
constexpr std::size_t kLogTailLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 400;

std::string_view next_word(std::string_view& rest) {
  rest = trim_space(rest);
  const auto end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return word;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line's text after its level, when the level is ERROR.
std::optional<std::string_view> error_text(std::string_view line) {
  std::string_view rest = line;
  std::string_view word = next_word(rest);
  while (!word.empty() && is_digit(word.front())) word = next_word(rest);  // date and time
  if (word != "ERROR" && word != "ERROR:" && word != "[ERROR]") return std::nullopt;
  rest = trim_space(rest);
  if (starts_with(rest, "[")) {
    const auto close = rest.find(']');
    if (close != std::string_view::npos) rest = trim_space(rest.substr(close + 1));
  }
  if (starts_with(rest, ":")) rest = trim_space(rest.substr(1));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Fit for the window (display_text), cut at a character boundary.
std::string showable(std::string_view text) {
  std::string clean = display_text(text);
  if (clean.size() <= kMessageLimit) return clean;
  std::size_t cut = kMessageLimit;
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  clean.resize(cut);
  return clean + "…";
}

}  // namespace

std::uint64_t engine_log_end(const std::filesystem::path& data_dir, EngineMode mode) {
  return regular_file_size(data_dir / engine_files(mode).log_file).value_or(0);
}

std::optional<std::string> last_error_message(std::string_view log_text) {
  const auto lines = split_lines(log_text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto text = error_text(*it)) return showable(*text);
  return std::nullopt;
}

std::string start_failure_sentence(const std::filesystem::path& data_dir, EngineMode mode, std::uint64_t log_start,
                                   int exit_code) {
  const auto& files = engine_files(mode);
  const std::string engine = "the " + std::string(files.word) + " engine stopped at start";
  auto tail = read_file_tail(data_dir / files.log_file, log_start, kLogTailLimit);
  if (tail)
    if (auto message = last_error_message(*tail)) return engine + ": " + *message;
  return engine + " with exit code " + std::to_string(exit_code) + "; " + std::string(files.log_file) +
         " in the data folder may say why.";
}

bool take_ended_engine(EngineSlots::Lock& slots, const std::filesystem::path& data_dir, EngineMode mode) {
  const std::optional<int> exit_code = slots.try_wait(mode);
  if (!exit_code) return false;
  slots.take(mode);
  // An engine that came online left its port behind: it ended later, not at start.
  if (!read_engine_port(data_dir, mode))
    slots.set_failure(mode, start_failure_sentence(data_dir, mode, slots.log_start(mode), *exit_code));
  return true;
}

bool engine_stopped_at_start(AppState& state, EngineMode mode, ProcessId pid) {
  EngineSlots::Lock slots(state.engine_slots);
  if (slots.pid(mode) == pid) take_ended_engine(slots, state.data_dir, mode);
  // Taken out here or by an endpoints report meanwhile, the failure stays
  // until a stop or a newer start clears it.
  return !slots.has(mode) && slots.failure(mode).has_value();
}

}  // namespace vm
