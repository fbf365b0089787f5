// The page's three engine commands: each reads its argument and answers.
// A start and a local reset are the engine layer's (engine/start.h,
// engine/simulation_reset.h), which also says what each holds the
// engine-slots lock for; this adapter hands a start the checks of
// shell/start_checks.h, and sends a reset to the server while a server
// record exists.
//
// `start_engine` and `reset_simulation` wait for an engine's port, so they
// run on the blocking pool and the window and `get_endpoints` answer
// meanwhile. `stop_engine` holds the lock for the whole waiting stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/runtime_file.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// Answers the engine's port, as `start_local_engine` does, for a mode word
// ("unknown mode" for any other than the four). While a server record
// exists, or the server folder is refused, nothing starts and the answer
// says why. The engine is found through `resources`.
Result<std::uint16_t> start_engine(const ResourceLookup& resources, AppState& state, std::string_view mode_word,
                                   std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

// Stops the mode's engine and waits for it; fails only with "unknown mode".
Result<void> stop_engine(AppState& state, std::string_view mode_word) EXCLUDES(state.engine_slots.mutex());

// Answers the new simulation engine's port (`reset_local_simulation`), or 0
// when the reset ran on the server, which refuses an amount that is not
// above zero. A refused server folder refuses both with its sentence.
Result<std::uint16_t> reset_simulation(const ResourceLookup& resources, AppState& state, double balance,
                                       std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
