// minisign public keys and signatures (Ed25519, plain or BLAKE2b-prehashed),
// checked with libsodium. Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace desktop {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
};

// From the text of a public-key file (comment line, then the key line) or
// the bare key line.
vm::Result<MinisignKey> parse_minisign_key(std::string_view text);

// Succeeds when `signature_file` (the text of a .minisig file) is a valid
// signature of `data` by `key`, trusted comment included.
vm::Result<void> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

}  // namespace desktop
