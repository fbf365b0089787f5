/*
 * Parses minisign text and checks signatures in two steps: first the signature over the data, then
 * a second one that binds the trusted comment to the first. Both the key parser and the verifier
 * start from minisign_lines, so blank lines and CRLF endings make no difference to them. Failures
 * come back as error results.
 */
#include "desktop/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base64.h"

namespace desktop {

std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // With no LF left, nl is npos and substr takes the rest.
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

vm::Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = minisign_lines(text);
  if (!lines.empty() && lines[0].substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
  if (lines.size() != 1) return vm::fail("the update key is not a minisign public key");
  auto raw = vm::base64_decode(lines[0]);
  // 2 bytes of algorithm, 8 of key id and 32 of public key make 42; the size check keeps the
  // copies below in bounds.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return vm::fail("the update key is not a minisign public key");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

vm::Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                        std::string_view signature_file) {
  // sodium_init may be called again: it returns 1 when already set up, and only a negative value
  // is a failure.
  if (sodium_init() < 0) return vm::fail("the signature library could not start");
  auto lines = minisign_lines(signature_file);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return vm::fail("the update's signature is not a minisign signature");
  auto sig = vm::base64_decode(lines[1]);
  auto global = vm::base64_decode(lines[3]);
  // Algorithm, key id and signature take 2 + 8 + 64 = 74 bytes; the global signature is the bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return vm::fail("the update's signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return vm::fail("the update's signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return vm::fail("the update was signed with another key");

  auto u8 = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string message(data);
  // The prehashed form signs the 64-byte BLAKE2b hash in place of the data, so the hash becomes
  // the message.
  if (alg == "ED") {
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message = std::move(hash);
  }
  if (crypto_sign_verify_detached(u8(*sig) + 10, u8(message), message.size(), key.public_key.data()) != 0)
    return vm::fail("the update's signature does not match the package");

  std::string comment(lines[2].substr(kTrusted.size()));
  // The second signature covers the 64 signature bytes followed by the comment text, so a comment
  // taken from another signature fails here.
  std::string trusted = sig->substr(10, 64) + comment;
  if (crypto_sign_verify_detached(u8(*global), u8(trusted), trusted.size(), key.public_key.data()) != 0)
    return vm::fail("the update's signature does not match its trusted comment");
  return comment;
}

std::optional<std::string> trusted_comment_word(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    auto blank = comment.find_first_of(" \t");
    auto word = comment.substr(0, blank);
    // Longer than name plus colon means a non-empty value: for the name "file", "file:a" (6 > 5)
    // counts and "file:" does not.
    if (word.size() > name.size() + 1 && word.substr(0, name.size()) == name && word[name.size()] == ':') {
      if (found) return std::nullopt;
      found = std::string(word.substr(name.size() + 1));
    }
    if (blank == std::string_view::npos) break;
    comment.remove_prefix(blank + 1);
  }
  return found;
}

}  // namespace desktop
