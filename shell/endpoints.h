// get_endpoints: what the page needs to reach the bots — the engine token,
// both local engines' state and ports, the data folder and the server record.
// Holds the engine-slots lock for its whole report; starts no process and
// never waits beyond that lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/app_state.h"

namespace vm {

struct EngineEndpoint {
  bool running = false;
  std::optional<std::uint16_t> port;
};

// The Endpoints answer as compact JSON text.
std::string get_endpoints(AppState& state);

// Appends `"key":{"running":…,"port":…,"url":…}` to `out`, with a comma
// first when a member precedes it.
void serialize_engine_endpoint(std::string& out, std::string_view key, const EngineEndpoint& endpoint);

}  // namespace vm
