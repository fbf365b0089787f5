// The start-up launch of the local engines, and the restart of whichever is
// missing. Both launch without the engine-slots lock and take it only to
// store a started child; neither waits for a port nor reports a failure.
#pragma once

#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// The start-up thread's body: kills every engine of the state's data folder,
// deletes both runtime files and, unless the bots run on a server, launches
// the simulation engine and, when the live prerequisites hold, the live
// engine, both found through `resources`. A server folder that is refused
// counts as the bots running on a server.
void autostart_engines(AppState& state, const ResourceLookup& resources) EXCLUDES(state.engine_slots.mutex());

// Credentials stored (in the state's app_data_dir) and the current legal
// documents accepted (in its data folder), tested in that order.
bool live_prerequisites_hold(const AppState& state);

// Launches the simulation engine when it is not running and, with
// AlsoLive::Yes, the live engine when it is not running and its
// prerequisites hold. A running engine is never stopped or replaced. While
// the server folder is refused nothing is launched (its callers decide on a
// server record themselves).
void restart_local_engines(AppState& state, const ResourceLookup& resources, AlsoLive also_live)
    EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
