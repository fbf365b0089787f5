#include "engine/stop.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"

namespace vm {
namespace {

constexpr int kExitChecks = 20;
constexpr auto kCheckInterval = std::chrono::milliseconds(250);

void stop_and_wait(Child& child) {
  // The engine's own helpers would outlive a forced end of the engine alone
  // (they pass to the system when their parent dies), so they are noted now
  // and ended with it.
  std::vector<ProcessIdentity> helpers;
  if (!child.reaped()) helpers = process_descendants(child.pid());
  child.kill();
  bool exited = false;
  for (int i = 0; i < kExitChecks && !exited; ++i) {
    exited = child.try_wait().has_value();
    if (!exited) std::this_thread::sleep_for(kCheckInterval);
  }
  if (!exited) {
    child.kill();
    child.wait();
  }
  signal_processes(helpers, TreeSignal::Forced);
}

void stop_without_waiting(Child& child) {
  // A reaped child's id is free for the system to reuse: nothing goes to it.
  if (!child.try_wait()) terminate_engine_tree(child.pid());
}

}  // namespace

void stop_local_engine(const std::filesystem::path& data_dir, EngineMode mode, EngineSlots::Lock& slots,
                       StopWait wait) {
  std::optional<Child> child = slots.take(mode);
  slots.forget_failure(mode);  // stopped on purpose: no earlier failure stands
  // Listed before anything is killed, so the child itself is on the list
  // while it still runs.
  const auto listed = find_engine_pids(data_dir, search_for(mode));
  if (wait == StopWait::UntilExited) {
    auto others = listed;
    if (child) {
      stop_and_wait(*child);
      // The child is reaped: its id is free for the system to hand out, and
      // killing it again would only cost the 3 s pause on every stop.
      std::erase(others, child->pid());
    }
    kill_engine_pids(others);
  } else {
    if (child) stop_without_waiting(*child);
    child.reset();  // a still-running child is reaped in the background
    for (ProcessId pid : listed) terminate_engine_tree(pid);
  }
  remove_runtime_file(data_dir, mode);
}

void stop_all_engines(AppState& state, StopWait wait) {
  EngineSlots::Lock slots(state.engine_slots);
  stop_all_engines(state.data_dir, slots, wait);
}

void stop_all_engines(const std::filesystem::path& data_dir, EngineSlots::Lock& slots, StopWait wait) {
  for (EngineMode mode : kEngineModes) stop_local_engine(data_dir, mode, slots, wait);
}

bool engine_running(AppState& state, EngineMode mode) {
  EngineSlots::Lock slots(state.engine_slots);
  return engine_running(slots, mode);
}

bool engine_running(EngineSlots::Lock& slots, EngineMode mode) { return slots.has(mode) && !slots.try_wait(mode); }

}  // namespace vm
