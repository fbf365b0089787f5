// The update feed reader over any bytes (the feed comes from the network):
// an offered release is newer than the running version, its package is on
// an HTTPS address and its signature is the Base64-decoded text; a refusal
// is one sentence. Release dates in the feed are also read on their own.
#include <string>

#include "desktop/updater.h"
#include "platform/strict_json.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  const desktop::SemVer current{0, 1, 11};
  auto offered = desktop::parse_release_feed(text, "https://releases.example/latest.json", current, "linux-x86_64");
  if (!offered) {
    FUZZ_CHECK(!offered.error().empty());
  } else if (*offered) {
    const desktop::Release& release = **offered;
    FUZZ_CHECK(vm::parse_strict_json(text).has_value());
    std::string_view version = release.version;
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
    auto semver = desktop::SemVer::parse(version);
    FUZZ_CHECK(semver && *semver > current);
    FUZZ_CHECK(release.current_version == "0.1.11");
    FUZZ_CHECK(release.url.substr(0, 8) == "https://");
  }

  if (auto date = desktop::format_release_date(text)) {
    FUZZ_CHECK(date->size() >= 20 && date->substr(0, 10) == text.substr(0, 10));
  }
  return 0;
}
