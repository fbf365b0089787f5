// Starting one local engine on the page's request: the checks a start makes,
// in their fixed order, then the slot, the launch and the wait for the port.
//
// The order: where the bots run (a server record, or a server folder that
// can't be read, starts nothing here), then for the live engine the legal
// acceptance and then the exchange credentials; each is asked only once the
// ones before it passed, and nothing is launched before all have. The answers
// come from the caller through `StartChecks`, so this layer needs to know
// neither where the server record lives nor how the legal record is kept.
//
// Lock discipline: `start_local_engine` holds the engine-slots lock while it
// tests the slot and launches, and releases it before the port wait, so its
// caller runs it off the window's thread and `get_endpoints` keeps answering
// meanwhile. The checks are asked before the lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/runtime_file.h"
#include "platform/process.h"
#include "platform/result.h"
#include "shared/app_state.h"
#include "shared/resource_lookup.h"

namespace vm {

// What a start asks before anything is launched. Each is called at most
// once per start, from the starting thread, without the engine-slots lock.
struct StartChecks {
  // The address (as typed) of the server the bots run on, none while they
  // run on this computer, or why the server folder can't be read.
  std::function<Result<std::optional<std::string>>()> server_host;
  // Whether the current legal documents are accepted on this computer.
  // Asked for the live engine only.
  std::function<bool()> legal_accepted;
  // Whether exchange credentials are stored. Asked for the live engine only,
  // after the legal acceptance.
  std::function<bool()> credentials_configured;
};

// The server check: passes while the bots run on this computer; otherwise
// the server folder's own sentence, or the server notice naming the host.
// Asks `server_host` once.
Result<void> bots_run_here(const StartChecks& checks);

// The live engine's own checks, in their order: the acceptance's sentence,
// then the credentials'; the second is asked only once the first passed.
Result<void> live_allowed(const StartChecks& checks);

// The port, or "engine is starting…".
Result<std::uint16_t> port_or_engine_starting(std::optional<std::uint16_t> port);

// The port, or "the {live|simulation} engine didn't start in time".
Result<std::uint16_t> port_or_start_timeout(std::optional<std::uint16_t> port, EngineMode mode);

// Answers the mode's engine's port once `checks` pass; otherwise nothing
// starts and the answer is the first refusal's sentence (the server folder's
// own, the server notice naming the host, then the acceptance's and the
// credentials'). A running engine answers at once (its port, or "engine is
// starting…"); one that ended in its slot is reaped and replaced. Otherwise
// the engine is launched through `resources` and waited for up to
// `port_wait_seconds`; a launch failure answers its sentence with the slot
// left empty, an engine that ends before its port answers its own sentence,
// and after a timeout the engine stays in its slot.
Result<std::uint16_t> start_local_engine(const ResourceLookup& resources, AppState& state, EngineMode mode,
                                         const StartChecks& checks, std::uint64_t port_wait_seconds = kPortWaitSeconds)
    EXCLUDES(state.engine_slots.mutex());

// The port of the engine `pid` that the caller just stored in the mode's
// slot, none after `limit_seconds`. An engine that ends first (it refused
// its token file, say) answers its start failure at once, rather than
// waiting out the limit for a port that never comes. Runs without the lock,
// taking it only to look at the slot.
Result<std::optional<std::uint16_t>> wait_for_started_engine(AppState& state, EngineMode mode, ProcessId pid,
                                                             std::uint64_t limit_seconds)
    EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
