// An engine that ends before it publishes its port has refused something at
// start (its access token file, its database, its port): it says why in an
// ERROR line of its log and exits. The shell notices the end while it waits
// or reports the engines, reads that line from the end of the mode's log
// (only what the engine wrote since its launch, bounded, no link followed)
// and keeps it as one sentence for the page. The log's other lines and the
// files the engine names are never read.
//
// `take_ended_engine` runs under the engine-slots lock, held by its caller;
// `engine_stopped_at_start` takes the lock itself, only while it looks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/app_state.h"

namespace vm {

// The mode's log size now (0 when there is none): an engine launched next
// begins its output there.
std::uint64_t engine_log_end(const std::filesystem::path& data_dir, EngineMode mode);

// The message of the last line of `log_text` that was logged at level
// ERROR (after a leading date and time: "ERROR", "ERROR:" or "[ERROR]", then
// an optional "[tag]"), made safe to show (display_text: valid UTF-8, no
// control, bidirectional or zero-width characters), at most a few hundred
// bytes. None when there is no such line.
std::optional<std::string> last_error_message(std::string_view log_text);

// The sentence for the mode's engine that ended with `exit_code` before it
// came online: "the {simulation|live} engine stopped at start: <message>"
// from its log since `log_start`, or, when it logged no error, one that
// gives the exit code and names the log.
std::string start_failure_sentence(const std::filesystem::path& data_dir, EngineMode mode, std::uint64_t log_start,
                                   int exit_code);

// When the mode's slot holds an engine that has ended, takes it out (it is
// reaped) and answers true; when it ended before its port could be read,
// its sentence goes into the slots' start failures.
bool take_ended_engine(EngineSlots::Lock& slots, const std::filesystem::path& data_dir, EngineMode mode);

// Whether the engine `pid` that the caller stored in the mode's slot has
// ended before it came online (noticed here or by an endpoints report); its
// sentence is then the mode's start failure. False while it runs, when a
// newer engine holds the slot, and after a stop. Takes the lock only
// while it looks, so it can serve as the waiting loop's give-up check.
bool engine_stopped_at_start(AppState& state, EngineMode mode, ProcessId pid) EXCLUDES(state.engine_slots.mutex());

}  // namespace vm
