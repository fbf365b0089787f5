// The page origin's request paths over any bytes, against the real embedded
// page. Every path is answered (the start page is there, so always with
// 200), every key looked up is a table key ("/" first, "/" as the only
// separator, valid UTF-8), and a path that percent-encodes a key of the
// table, byte by byte, serves exactly that file.
#include <memory>
#include <string>
#include <vector>

#include "context/embedded_assets.h"
#include "desktop/asset_protocol.h"
#include "platform/utf8.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kOrigin = "velmarin://app";

class RecordingTable final : public desktop::AssetTable {
 public:
  explicit RecordingTable(const desktop::AssetTable& real) : real_(real) {}
  std::optional<std::string> get(std::string_view key) const override {
    keys.emplace_back(key);
    return real_.get(key);
  }
  std::vector<std::string> csp_hashes(std::string_view html_key) const override { return real_.csp_hashes(html_key); }
  mutable std::vector<std::string> keys;

 private:
  const desktop::AssetTable& real_;
};

std::string percent_encoded(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<desktop::AssetTable> assets = vm::embedded_assets();
  const auto path = vm::fuzz::as_text(data, size);
  RecordingTable table(*assets);
  auto response = desktop::serve_asset(table, path, kOrigin);
  FUZZ_CHECK(response.status == 200);
  FUZZ_CHECK(!response.content_type.empty());
  FUZZ_CHECK(response.allow_origin == kOrigin);
  FUZZ_CHECK(!table.keys.empty());
  for (const auto& key : table.keys) {
    FUZZ_CHECK(!key.empty() && key.front() == '/');
    FUZZ_CHECK(key.find('\\') == std::string::npos);
    FUZZ_CHECK(vm::is_valid_utf8(key));
  }
  FUZZ_CHECK(response.body == *assets->get(table.keys.back()));

  // Whatever key was looked up first, asked for directly, is the file served
  // for it when the table has it.
  const std::string& first = table.keys.front();
  if (auto bytes = assets->get(first)) {
    RecordingTable again(*assets);
    auto direct = desktop::serve_asset(again, percent_encoded(first), kOrigin);
    FUZZ_CHECK(direct.body == *bytes);
    FUZZ_CHECK(again.keys.front() == first);
  }
  return 0;
}
