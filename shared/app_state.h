// AppState: the one managed state of the application, registered with the
// framework once at start-up and alive until the process ends.
//
// `data_dir` and `app_data_dir` are fixed for the run and read without a
// lock: the data folder, and the folder where the engine keeps its access
// token and credential markers (the same folder while APPDATA is set; see
// shell/data_dir.h for the two rules). `program` is fixed too: the
// program's name in lower case, from the configuration, whose per-user key
// seals the server token (shared/server_record.h). `engine_slots`
// holds the two local engine processes (index 0 simulation, 1 live); only a
// holder of its mutex may read or change a slot, and no other lock of ours is
// taken while it is held. Taking a process out of its slot hands its
// ownership to the taker.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"
#include "shared/engine_mode.h"

namespace vm {

struct EngineSlots {
  std::mutex mutex;
  std::array<std::optional<Child>, 2> slots;

  std::optional<Child>& operator[](EngineMode mode) { return slots[slot_index(mode)]; }
};

struct AppState {
  AppState(std::filesystem::path data, std::filesystem::path engine_home, std::string program_word)
      : data_dir(std::move(data)), app_data_dir(std::move(engine_home)), program(std::move(program_word)) {}
  const std::filesystem::path data_dir;
  const std::filesystem::path app_data_dir;
  const std::string program;
  EngineSlots engine_slots;
};

}  // namespace vm
