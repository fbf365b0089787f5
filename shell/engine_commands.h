// The page's three engine commands: start an engine, stop one, and reset the
// simulation account (on this computer, or on the server while a server
// record exists).
//
// Lock discipline: `start_engine` holds the engine-slots lock while it tests
// the slot and launches, and releases it before the port wait, so it runs on
// the blocking pool and `get_endpoints` keeps answering meanwhile.
// `stop_engine` holds the lock for the whole waiting stop. `reset_simulation`
// holds it for its stop and again for its launch, never while it searches
// for lingering engines, moves files or waits for the port; like a start it
// runs on the blocking pool, so the window answers during its waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/runtime_file.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// The port, or "engine is starting…".
Result<std::uint16_t> port_or_engine_starting(std::optional<std::uint16_t> port);

// The port, or "the {live|simulation} engine didn't start in time".
Result<std::uint16_t> port_or_start_timeout(std::optional<std::uint16_t> port, EngineMode mode);

// Answers the engine's port. While a server record exists, or the server
// folder is refused, nothing starts and the answer says why. A running
// engine answers at once (its port, or
// "engine is starting…"); otherwise the engine is launched and waited for
// up to `port_wait_seconds`. After a timeout the engine stays in its slot.
// The engine is found through `resources`.
Result<std::uint16_t> start_engine(const ResourceLookup& resources, AppState& state, std::string_view mode_word,
                                   std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

// Stops the mode's engine and waits for it; fails only with "unknown mode".
Result<void> stop_engine(AppState& state, std::string_view mode_word) EXCLUDES(state.engine_slots.mutex());

// Answers the new simulation engine's port, or 0 when the reset ran on the
// server. A local reset keeps the old account under ".bak-<time>" names. A
// refused server folder refuses both with its sentence.
Result<std::uint16_t> reset_simulation(const ResourceLookup& resources, AppState& state, double balance,
                                       std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
