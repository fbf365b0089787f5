// The two local engines and the files each keeps in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vm {

enum class EngineMode : std::uint8_t { Simulation = 0, Live = 1 };

inline constexpr EngineMode kEngineModes[] = {EngineMode::Simulation, EngineMode::Live};

// Whether a restart of the local engines includes the live engine, which
// even then starts only when its prerequisites hold.
enum class AlsoLive { No, Yes };

inline std::size_t slot_index(EngineMode mode) { return static_cast<std::size_t>(mode); }

// "sim", "paper", "simulation" and "live", exactly; anything else is none.
std::optional<EngineMode> parse_mode(std::string_view word);

struct EngineFiles {
  std::string_view runtime_file;
  std::string_view log_file;
  std::string_view pick_strategy_marker;
  std::string_view database;
  std::string_view state_file;
  std::string_view config_file;
  std::string_view word;  // how messages name the engine
};

const EngineFiles& engine_files(EngineMode mode);

}  // namespace vm
