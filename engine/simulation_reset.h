// Resetting the simulation account on this computer: the simulation engine
// is stopped, the old account is kept under ".bak-<time>" names, the new
// starting amount is written and the engine is started again on the fresh
// account. A reset on the server is the server layer's; the caller decides
// which one runs.
//
// Lock discipline: the engine-slots lock is held for the stop and again for
// the launch, never while lingering engines are searched for, files move or
// the port is awaited; the caller runs it off the window's thread.
#pragma once

#include <cstdint>

#include "engine/runtime_file.h"
#include "platform/result.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// Answers the new simulation engine's port. Fails, with nothing moved or
// written, when a simulation engine is still found after the stop and 20
// more searches 250 ms apart; fails with the launch's sentence, or "the
// simulation engine didn't restart in time" after `port_wait_seconds`, once
// the account is reset (the engine then stays in its slot). `balance` is
// written as it is; the launch passes it on only when above zero. Moving,
// deleting and writing the account's files ignore their own failures.
Result<std::uint16_t> reset_local_simulation(const ResourceLookup& resources, AppState& state, double balance,
                                             std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
