/*
 * Turns a mode's word into its value, and a value into its table of file names.
 */
#include "shared/engine_mode.h"

namespace vm {

std::optional<EngineMode> parse_mode(std::string_view word) {
  if (word == "sim" || word == "paper" || word == "simulation") return EngineMode::Simulation;
  if (word == "live") return EngineMode::Live;
  return std::nullopt;
}

const EngineFiles& engine_files(EngineMode mode) {
  // Any value but Simulation gets the live files.
  return mode == EngineMode::Simulation ? kSimulationEngineFiles : kLiveEngineFiles;
}

}  // namespace vm
