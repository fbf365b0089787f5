// get_endpoints: what the page needs to reach the bots — the engine token,
// both local engines' state and ports, the data folder and the server record.
// Holds the engine-slots lock for its whole report; starts no process and
// never waits beyond that lock. An engine child that has ended is reaped and
// taken out of its slot, so it is reported as not running, without a port;
// one that ended before it came online is reported with "start_error", the
// sentence from its log, until the mode is started again or stopped. While
// the server folder is refused, each engine that is not running carries
// that sentence instead: no local bot starts until the folder is fixed; so
// does one kept from starting by an install or move back whose link was
// lost (shared/install_note.h), with that note's sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/app_state.h"

namespace vm {

struct EngineEndpoint {
  bool running = false;
  std::optional<std::uint16_t> port;
  // Not running because it ended at start: why, in one sentence.
  std::optional<std::string> start_error;
};

// The engine access token in the bytes of the engine's "api_token" file:
// the text with blanks and line breaks around it removed; none when the
// bytes are not valid UTF-8 or hold nothing else.
std::optional<std::string> parse_engine_token(std::string_view file_bytes);

// The Endpoints answer as compact JSON text.
std::string get_endpoints(AppState& state) EXCLUDES(state.engine_slots.mutex());

// Appends `"key":{"running":…,"port":…,"url":…}` to `out` (and
// `"start_error":…` last when there is one), with a comma first when a
// member precedes it.
void serialize_engine_endpoint(std::string& out, std::string_view key, const EngineEndpoint& endpoint);

}  // namespace vm
