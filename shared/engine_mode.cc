#include "shared/engine_mode.h"

namespace vm {

std::optional<EngineMode> parse_mode(std::string_view word) {
  if (word == "sim" || word == "paper" || word == "simulation") return EngineMode::Simulation;
  if (word == "live") return EngineMode::Live;
  return std::nullopt;
}

const EngineFiles& engine_files(EngineMode mode) {
  static constexpr EngineFiles kSimulation{"runtime_paper.json",
                                           "paper-bot.log",
                                           ".sarnith_paper_pick_strategy",
                                           "sarnith_paper_signals.db",
                                           "sarnith_paper_state.json",
                                           "sarnith_paper_config.json",
                                           "simulation"};
  static constexpr EngineFiles kLive{
      "runtime.json",        "bot.log", ".sarnith_pick_strategy", "sarnith_signals.db", "sarnith_state.json",
      "sarnith_config.json", "live"};
  return mode == EngineMode::Simulation ? kSimulation : kLive;
}

}  // namespace vm
