/*
 * Takes a start request from its checks to a port: refusals come first, then the slot is tested
 * and filled under the lock, and the wait runs after the lock is released. The wait tells an
 * engine that ended early from one that is merely slow, so the page gets the engine's own error
 * where there is one and a timeout sentence otherwise.
 */
#include "engine/start.h"

#include <utility>

#include "engine/slot_store.h"
#include "engine/start_failure.h"

namespace vm {
namespace {

std::string server_message(const std::string& host) {
  return "Your bots run on your server (" + host +
         "), so this app doesn't run its own. To run them on this computer again, use \"Move the bots back\" on "
         "the Run on a server screen.";
}

// The first refusal among the checks, in their order.
Result<void> start_allowed(const StartChecks& checks, EngineMode mode) {
  if (auto here = bots_run_here(checks); !here) return here;
  if (mode != EngineMode::Live) return {};
  return live_allowed(checks);
}

}  // namespace

Result<void> bots_run_here(const StartChecks& checks) {
  auto host = checks.server_host();
  // A server record that can't be read refuses the start too, rather than counting as no server.
  if (!host) return std::move(host).take_error();
  if (*host) return fail(server_message(**host));
  return {};
}

Result<void> live_allowed(const StartChecks& checks) {
  if (!checks.legal_accepted())
    return fail(
        "The licence and risk disclosure have not been accepted on this computer. Live trading stays disabled "
        "until they are.");
  if (!checks.credentials_configured())
    return fail(
        "No exchange credentials saved. Add your API key on the Connection screen before starting the live bot.");
  return {};
}

Result<std::uint16_t> port_or_engine_starting(std::optional<std::uint16_t> port) {
  if (port) return *port;
  return fail("engine is starting…");
}

Result<std::uint16_t> port_or_start_timeout(std::optional<std::uint16_t> port, EngineMode mode) {
  if (port) return *port;
  return fail("the " + std::string(engine_files(mode).word) + " engine didn't start in time");
}

Result<std::optional<std::uint16_t>> wait_for_started_engine(AppState& state, EngineMode mode, ProcessId pid,
                                                             std::uint64_t limit_seconds) {
  bool stopped = false;
  auto port = wait_engine_port(state.data_dir, mode, limit_seconds,
                               [&] { return stopped = engine_stopped_at_start(state, mode, pid); });
  if (!port && stopped) {
    EngineSlots::Lock slots(state.engine_slots);
    // The lock was free between the check and this look, so a stop or a newer start may have
    // cleared the failure; the answer is then no port.
    if (auto failure = slots.failure(mode)) return fail(*failure);
  }
  return port;
}

Result<std::uint16_t> start_local_engine(const ResourceLookup& resources, AppState& state, EngineMode mode,
                                         const StartChecks& checks, std::uint64_t port_wait_seconds) {
  if (auto allowed = start_allowed(checks, mode); !allowed) return std::move(allowed).take_error();
  const auto& data_dir = state.data_dir;
  ProcessId pid = 0;
  {
    // Testing the slot and launching under one lock keeps two simultaneous starts from both
    // finding it empty and launching twice.
    EngineSlots::Lock slots(state.engine_slots);
    if (slots.has(mode)) {
      // No exit code means the engine still runs; its port is read once, without waiting, so a
      // second request during start-up gets "engine is starting…".
      if (!slots.try_wait(mode)) return port_or_engine_starting(read_engine_port(data_dir, mode));
      // Ended on its own (reaped by the look): start afresh.
      slots.take(mode);
    }
    Result<ProcessId> launched = launch_into_slot(resources, data_dir, slots, mode);
    if (!launched) return std::move(launched).take_error();
    pid = *launched;
  }
  // The lock must be free by now, because the wait's check takes it after each attempt that finds
  // no port.
  auto port = wait_for_started_engine(state, mode, pid, port_wait_seconds);
  if (!port) return std::move(port).take_error();
  return port_or_start_timeout(*port, mode);
}

}  // namespace vm
