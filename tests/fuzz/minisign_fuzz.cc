// The minisign readers over any bytes. The input is read as a public-key
// file and as the signature file of a fixed package under a fixed key: a
// key that reads writes back to the same key, and a signature verifies only
// when it carries exactly the signer's bytes and trusted comment (no
// mutation of a real signature gets through). Base64 is checked on the way:
// what decodes is the canonical encoding of what it decodes to.
#include <sodium.h>

#include <string>
#include <vector>

#include "desktop/minisign.h"
#include "platform/base64.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kPackage = "velmarin fuzz package\n";
constexpr std::string_view kKey = "RWQs5Z+Sfhr2SwcL6FcJWA2SLloYR9fo0qValY8ntV3a89mz1zjJCLbE";

struct Signed {
  std::string_view signature, trusted, global;
};
// Made with `minisign -S` (prehashed) and `minisign -S -l` (plain) over kPackage.
constexpr Signed kSigned[] = {
    {"RUQs5Z+Sfhr2SyurPtrmRmVKL6+lXRp9vCesTgnSy6y7taZMv0kXpsLRnkfwyF3hA4e0+QbjpCF3JVc3MUHJCA809YkYne4GoAU=",
     "timestamp:1765000000 file:pkg",
     "XK1c4juUSGc7j+NR5OKwfL3vzt1AzyUuxc71xdQCXQ5ICYalp7OMCayDhl68GpruyE1z23hvMUl5tWlsd0yQBw=="},
    {"RWQs5Z+Sfhr2SyemD7Nwq54F6JfZGtjagH0xSLXoj8mUSh2MgCrmBR1Wex6Lg73Xcb3luruWJke7vI6cBRr1zTPnUQvtSWkEFwY=", "legacy",
     "wacZ++id86ShqJZ82YPYKEUPS9twrZYQ1nsC8wEOTveDTbJrvMOj34vcrzYUOFli5MMFvO+zxY5duwsQDWGnCg=="},
};

void check_base64(std::string_view text) {
  if (auto bytes = vm::base64_decode(text)) {
    FUZZ_CHECK(vm::base64_encode(*bytes) == text);
  }
  auto again = vm::base64_decode(vm::base64_encode(text));
  FUZZ_CHECK(again && *again == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  check_base64(text);

  if (auto key = desktop::parse_minisign_key(text)) {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key->id.data()), key->id.size());
    raw.append(reinterpret_cast<const char*>(key->public_key.data()), key->public_key.size());
    auto again = desktop::parse_minisign_key(vm::base64_encode(raw));
    FUZZ_CHECK(again && again->id == key->id && again->public_key == key->public_key);
  } else {
    FUZZ_CHECK(!key.error().empty());
  }

  static const desktop::MinisignKey signer = desktop::parse_minisign_key(kKey).value();
  auto verified = desktop::verify_minisign(signer, kPackage, text);
  if (!verified) {
    FUZZ_CHECK(!verified.error().empty());
    return 0;
  }
  auto lines = desktop::minisign_lines(text);
  FUZZ_CHECK(lines.size() == 4);
  auto signature = vm::base64_decode(lines[1]);
  auto global = vm::base64_decode(lines[3]);
  FUZZ_CHECK(signature && global);
  bool genuine = false;
  for (const auto& s : kSigned)
    genuine |= *signature == *vm::base64_decode(s.signature) && *global == *vm::base64_decode(s.global) &&
               lines[2] == "trusted comment: " + std::string(s.trusted);
  FUZZ_CHECK(genuine);
  return 0;
}
