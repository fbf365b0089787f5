/*
 * Splits a typed address into user, host and port by cutting views out of one trimmed string, then
 * checks the characters of each part against a short allowed list. A separator left over from an
 * odd split, such as a second "@", is refused by that check.
 */
#include "shared/server_address.h"

#include <utility>

#include "platform/text.h"

namespace vm {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool only(std::string_view text, std::string_view extra) {
  for (char c : text)
    if (!is_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// Takes decimal digits after an optional "+": "+22" gives 22, and 0 passes.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot wrap however long the text
    // is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<ServerAddress> parse_server_address(std::string_view typed) {
  std::string trimmed(trim_space(typed));
  std::string_view text = trimmed;
  while (starts_with(text, "ssh://")) text.remove_prefix(6);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fail("Type the server's address (its IP address, like 203.0.113.7).");

  ServerAddress address;
  std::string_view user = "root", rest = text;
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    user = text.substr(0, at);
    rest = text.substr(at + 1);
  }

  std::string_view host = rest;
  size_t colon = rest.rfind(':');
  // Only a lone colon separates a port. With several, as in "::1", the whole text stays the host
  // and the character check below refuses it.
  if (colon != std::string_view::npos && rest.find(':') == colon) {
    host = rest.substr(0, colon);
    std::string_view port_text = rest.substr(colon + 1);
    address.port = parse_port(port_text);
    if (!address.port) return fail("'" + std::string(port_text) + "' isn't a port number");
  }

  if (host.empty() || host[0] == '-' || !only(host, "-."))
    return fail("'" + std::string(host) + "' doesn't look like a server address");
  if (user.empty() || user[0] == '-' || !only(user, "-._"))
    return fail("'" + std::string(user) + "' doesn't look like a user name");

  address.user = std::string(user);
  address.host = std::string(host);
  // Moved last, because user and host are views into trimmed until they are copied.
  address.typed = std::move(trimmed);
  return address;
}

}  // namespace vm
