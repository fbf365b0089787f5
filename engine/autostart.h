// The start-up launch of the local engines, and the restart of whichever is
// missing. Both ask the checks of a start (engine/start.h), handed in by the
// caller, in a start's order; neither says why an engine stays down. Both
// launch without the engine-slots lock and take it only to store a started
// child; neither waits for a port nor reports a failure.
#pragma once

#include "engine/start.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// The start-up thread's body: kills every engine of the state's data folder,
// deletes both runtime files and, when `bots_run_here` passes (a server
// folder that is refused counts as the bots running on a server), launches
// the simulation engine and, when `live_allowed` passes too, the live
// engine, both found through `resources`.
void autostart_engines(AppState& state, const ResourceLookup& resources, const StartChecks& checks)
    EXCLUDES(state.engine_slots.mutex());

// Launches the simulation engine when it is not running and, with
// AlsoLive::Yes, the live engine when `live_allowed` passes and it is not
// running. A running engine is never stopped or replaced. While the server
// folder is refused nothing is launched; a server record itself is not
// asked about (its callers decide on one themselves).
void restart_local_engines(AppState& state, const ResourceLookup& resources, AlsoLive also_live,
                           const StartChecks& checks) EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
