// The two local engines; the files each keeps are in shared/engine_files.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/engine_files.h"

namespace vm {

enum class EngineMode : std::uint8_t { Simulation = 0, Live = 1 };

inline constexpr EngineMode kEngineModes[] = {EngineMode::Simulation, EngineMode::Live};

// Whether a restart of the local engines includes the live engine, which
// even then starts only when its prerequisites hold.
enum class AlsoLive { No, Yes };

inline std::size_t slot_index(EngineMode mode) { return static_cast<std::size_t>(mode); }

// "sim", "paper", "simulation" and "live", exactly; anything else is none.
std::optional<EngineMode> parse_mode(std::string_view word);

}  // namespace vm
