// minisign public keys and signatures (Ed25519, plain or BLAKE2b-prehashed),
// checked with libsodium. Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace desktop {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
};

// From the text of a public-key file (comment line, then the key line) or
// the bare key line.
// The non-empty lines of a key or signature file, a CR before each LF (and at
// the very end) dropped: how minisign lays its files out. Views `text`.
std::vector<std::string_view> minisign_lines(std::string_view text);

vm::Result<MinisignKey> parse_minisign_key(std::string_view text);

// When `signature_file` (the text of a .minisig file) is a valid signature
// of `data` by `key`, trusted comment included, answers the trusted comment
// (the text after "trusted comment: "), which the key vouches for too.
vm::Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// The value of the one blank-separated word "NAME:VALUE" of a trusted
// comment; none when the word is missing, empty or given twice.
std::optional<std::string> trusted_comment_word(std::string_view comment, std::string_view name);

}  // namespace desktop
