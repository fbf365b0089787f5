// AppState: the one managed state of the application, registered with the
// framework once at start-up and alive until the process ends.
//
// `data_dir` is fixed for the run and read without a lock. `engine_slots`
// holds the two local engine processes (index 0 simulation, 1 live); only a
// holder of its mutex may read or change a slot, and no other lock of ours is
// taken while it is held. Taking a process out of its slot hands its
// ownership to the taker.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "shared/engine_mode.h"

namespace vm {

struct EngineSlots {
  std::mutex mutex;
  std::array<std::optional<Child>, 2> slots;

  std::optional<Child>& operator[](EngineMode mode) { return slots[slot_index(mode)]; }
};

struct AppState {
  explicit AppState(std::filesystem::path dir) : data_dir(std::move(dir)) {}
  const std::filesystem::path data_dir;
  EngineSlots engine_slots;
};

}  // namespace vm
