// The runtime file through which an engine publishes the port it listens on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/engine_mode.h"

namespace vm {

// The port in a runtime file's text: an object whose "port" is a JSON integer
// of 0 or more (its low 16 bits); none for anything else.
std::optional<std::uint16_t> parse_runtime_port(std::string_view text);

// One attempt at the mode's runtime file in the data folder; no waiting.
std::optional<std::uint16_t> read_engine_port(const std::filesystem::path& data_dir, EngineMode mode);

}  // namespace vm
