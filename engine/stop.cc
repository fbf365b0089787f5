#include "engine/stop.h"

#include <signal.h>

namespace vm {

void stop_all_engines(AppState& state) {
  std::lock_guard lock(state.engine_slots.mutex);
  for (EngineMode mode : kEngineModes) {
    if (auto& slot = state.engine_slots[mode]) {
      if (!slot->try_wait()) ::kill(slot->pid(), SIGTERM);
      slot.reset();
    }
    std::error_code ignored;
    std::filesystem::remove(state.data_dir / engine_files(mode).runtime_file, ignored);
  }
}

}  // namespace vm
