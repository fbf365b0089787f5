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
// ownership to the taker. The slots' log offsets and start failures follow
// the same lock.
#pragma once

#include <array>
#include <cstdint>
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
  // Per mode: where the slot's engine began writing in the mode's log, so
  // that an early end is explained by that engine's own lines alone.
  std::array<std::uint64_t, 2> log_starts{};
  // Per mode: why the last engine ended before it came online (one
  // sentence), until the next engine of the mode is stored or the mode is
  // stopped.
  std::array<std::optional<std::string>, 2> start_failures;

  std::optional<Child>& operator[](EngineMode mode) { return slots[slot_index(mode)]; }

  // Puts a newly launched engine into the mode's slot with the log offset
  // it began at; an earlier start failure of the mode is forgotten.
  void store(EngineMode mode, Child child, std::uint64_t log_start) {
    slots[slot_index(mode)] = std::move(child);
    log_starts[slot_index(mode)] = log_start;
    start_failures[slot_index(mode)].reset();
  }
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
