// The server address the user types ("root@203.0.113.7:2222"), read into
// its parts. It is parsed once, where it comes in (the install's typed host,
// a record's host when a command first reaches the server), and everything
// below takes the parsed value, so this is the one gate between typed text
// and the ssh command line. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

struct ServerAddress {
  std::string user;  // "root" when none is typed
  std::string host;  // a name or IPv4 address
  std::optional<uint16_t> port;
  // The text as typed, white space trimmed from both ends: what a record
  // keeps as its host.
  std::string typed = {};
};

// Accepts an optional "ssh://" (repeated ones too), an optional user and
// "@", the host, an optional ":" and port, and trailing "/". IPv6 literals
// are refused. Fails with the one sentence the user sees. A user or host
// that begins with "-" is refused too, so no typed text can reach ssh as one
// of its options.
Result<ServerAddress> parse_server_address(std::string_view typed);

}  // namespace vm
