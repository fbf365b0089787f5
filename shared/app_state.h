// AppState: the one managed state of the application, registered with the
// framework once at start-up and alive until the process ends.
//
// `data_dir` and `app_data_dir` are fixed for the run and read without a
// lock: the data folder, and the folder where the engine keeps its access
// token and credential markers (on this system the same folder; see
// shell/data_dir.h for the two rules). `program` is fixed too: the
// program's name in lower case (desktop::ProductNames::program), whose
// per-user key seals the server token (shared/server_record.h).
// `engine_slots` holds the two local engine processes (index 0 simulation, 1 live) with their log
// offsets and start failures; they are reachable only through an
// `EngineSlots::Lock`, and no other lock of ours is taken while one is held.
// Taking a process out of its slot hands its ownership to the taker.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "platform/process.h"
#include "shared/engine_mode.h"

namespace vm {

class EngineSlots {
 public:
  // Holding a Lock is holding the slots' mutex, from its construction to
  // the end of its scope. It hands out copies and ownership, never a
  // reference into the slots, so nothing of theirs outlives the lock. A
  // function that works on the slots under a lock its caller holds takes
  // the Lock; one that takes the lock itself says
  // EXCLUDES(state.engine_slots.mutex()), and Clang's analysis refuses a
  // call to it from a holder, which would deadlock.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(EngineSlots& slots) ACQUIRE(slots.mutex_) : slots_(slots) { slots_.mutex_.lock(); }
    ~Lock() RELEASE() { slots_.mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Whether the mode's slot holds a process: one that runs, or one that
    // has ended and was not taken out yet.
    bool has(EngineMode mode) const {
      slots_.mutex_.assert_held();
      return slots_.children_[slot_index(mode)].has_value();
    }
    // The id of the slot's process; none when the slot is empty.
    std::optional<ProcessId> pid(EngineMode mode) const {
      slots_.mutex_.assert_held();
      const auto& child = slots_.children_[slot_index(mode)];
      if (!child) return std::nullopt;
      return child->pid();
    }
    // The exit code once the slot's process has ended (it is reaped then and
    // stays in the slot until taken); none while it runs or when the slot
    // is empty.
    std::optional<int> try_wait(EngineMode mode) {
      slots_.mutex_.assert_held();
      auto& child = slots_.children_[slot_index(mode)];
      if (!child) return std::nullopt;
      return child->try_wait();
    }
    // Takes the slot's process out: the taker owns it, the slot is empty.
    // The mode's start failure stays.
    std::optional<Child> take(EngineMode mode) {
      slots_.mutex_.assert_held();
      return std::exchange(slots_.children_[slot_index(mode)], std::nullopt);
    }
    // Puts a newly launched engine into the mode's slot with the log offset
    // it began at; an earlier start failure of the mode is forgotten.
    void store(EngineMode mode, Child child, std::uint64_t log_start) {
      slots_.mutex_.assert_held();
      slots_.children_[slot_index(mode)] = std::move(child);
      slots_.log_starts_[slot_index(mode)] = log_start;
      slots_.start_failures_[slot_index(mode)].reset();
    }
    // Where the slot's engine began writing in the mode's log, so that an
    // early end is explained by that engine's own lines alone.
    std::uint64_t log_start(EngineMode mode) const {
      slots_.mutex_.assert_held();
      return slots_.log_starts_[slot_index(mode)];
    }
    // Why the mode's last engine ended before it came online (one
    // sentence), until the next engine of the mode is stored or the
    // failure is forgotten (a stop on purpose); none otherwise.
    std::optional<std::string> failure(EngineMode mode) const {
      slots_.mutex_.assert_held();
      return slots_.start_failures_[slot_index(mode)];
    }
    void set_failure(EngineMode mode, std::string sentence) {
      slots_.mutex_.assert_held();
      slots_.start_failures_[slot_index(mode)] = std::move(sentence);
    }
    void forget_failure(EngineMode mode) {
      slots_.mutex_.assert_held();
      slots_.start_failures_[slot_index(mode)].reset();
    }

   private:
    EngineSlots& slots_;
  };

  // The mutex as the analysis names it in annotations; it cannot be locked
  // through this reference.
  const Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  Mutex mutex_;
  std::array<std::optional<Child>, 2> children_ GUARDED_BY(mutex_);
  std::array<std::uint64_t, 2> log_starts_ GUARDED_BY(mutex_){};
  std::array<std::optional<std::string>, 2> start_failures_ GUARDED_BY(mutex_);
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::filesystem::path app_data_dir, std::string program)
      : data_dir(std::move(data_dir)), app_data_dir(std::move(app_data_dir)), program(std::move(program)) {}
  const std::filesystem::path data_dir;
  const std::filesystem::path app_data_dir;
  const std::string program;
  EngineSlots engine_slots;
};

}  // namespace vm
