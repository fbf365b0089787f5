// The runtime file through which an engine publishes the port it listens on:
// the engine writes it once it listens; the shell deletes it before every
// launch and at every stop, and reads it here. Nothing here takes a lock;
// `wait_engine_port` sleeps and must never run under the engine-slots lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "shared/engine_mode.h"

namespace vm {

// The port in a runtime file's text: an object whose "port" is a JSON integer
// of 0 or more (its low 16 bits); none for anything else.
std::optional<std::uint16_t> parse_runtime_port(std::string_view text);

// One attempt at the mode's runtime file in the data folder; no waiting.
std::optional<std::uint16_t> read_engine_port(const std::filesystem::path& data_dir, EngineMode mode);

// The commands' limit for an engine to publish its port.
inline constexpr std::uint64_t kPortWaitSeconds = 45;

// Attempts every 250 ms while the whole seconds elapsed are fewer than
// `limit_seconds`; the first attempt is immediate, a limit of 0 makes none.
// After each attempt without a port, `give_up` (when given) is asked whether
// waiting is pointless (the engine has ended); it may take the engine-slots
// lock for that test, never across the sleep. Answers the first port read,
// or none.
std::optional<std::uint16_t> wait_engine_port(const std::filesystem::path& data_dir, EngineMode mode,
                                              std::uint64_t limit_seconds, const std::function<bool()>& give_up = {});

// Deletes the mode's runtime file; a failure (a missing file included) is ignored.
void remove_runtime_file(const std::filesystem::path& data_dir, EngineMode mode);

}  // namespace vm
