// The typed server address over any bytes: an accepted address has a user
// and a host that ssh can only take as a destination (letters, digits and
// a few marks, never a leading "-"), and writing it back as
// "user@host:port" reads to the same address, with or without "ssh://"
// and a trailing "/". A refusal is one sentence.
#include <string>

#include "shared/server_address.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool plain(const std::string& text, std::string_view extra) {
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool same(const vm::ServerAddress& a, const vm::ServerAddress& b) {
  return a.user == b.user && a.host == b.host && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto address = vm::parse_server_address(vm::fuzz::as_text(data, size));
  if (!address) {
    FUZZ_CHECK(!address.error().empty());
    return 0;
  }
  FUZZ_CHECK(!address->user.empty() && address->user.front() != '-' && plain(address->user, "-._"));
  FUZZ_CHECK(!address->host.empty() && address->host.front() != '-' && plain(address->host, "-."));

  std::string written = address->user + "@" + address->host;
  if (address->port) written += ":" + std::to_string(*address->port);
  for (const std::string& form : {written, "ssh://" + written + "/", " " + written + "\t"}) {
    auto again = vm::parse_server_address(form);
    FUZZ_CHECK(again && same(*again, *address));
  }
  return 0;
}
