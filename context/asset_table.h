// The embedded web assets: every file of the web folder compressed as one
// brotli stream at build time, found through a perfect hash computed at build
// time (one hash, one key comparison), plus the script digests.
//
// The data lives in read-only arrays that the build step generates; a
// CompressedAssetTable only points at them. Immutable after construction, so
// any thread may look up at once; each look-up decompresses into its own
// buffer and nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_context.h"

namespace vm {

struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  const unsigned char* brotli;
  std::size_t brotli_size;
};

// What the build step emits for one web folder.
struct EmbeddedAssetData {
  const EmbeddedFile* files;
  std::size_t file_count;
  // `slots[asset_key_hash(seed, key) & (slot_count - 1)]` is the index into
  // `files`, or -1; slot_count is a power of two.
  const std::int32_t* slots;
  std::size_t slot_count;
  std::uint64_t seed;
  // "'sha256-…'" per script file, in ascending key order.
  const std::string_view* script_hashes;
  std::size_t script_hash_count;
};

// FNV-1a over the key, started from the seed. Shared by the build step and
// the look-up, so both place a key in the same slot.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 1469598103934665603ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// One brotli stream decompressed with 4,096-byte buffers into a buffer whose
// first capacity is the stored size; none when the stream is corrupt or
// truncated.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

class CompressedAssetTable final : public desktop::AssetTable {
 public:
  explicit CompressedAssetTable(const EmbeddedAssetData& data) : data_(data) {}

  // The file's bytes, or none when the key is not in the table or its stream
  // does not decompress.
  std::optional<std::string> get(std::string_view key) const override;
  // The script files' digests. An HTML page adds none of its own: no page
  // has an inline script.
  std::vector<std::string> csp_hashes(std::string_view html_key) const override;

  // The compressed entry for a key, or null (for benchmarks and checks).
  const EmbeddedFile* find(std::string_view key) const;
  std::size_t size() const { return data_.file_count; }

 private:
  EmbeddedAssetData data_;
};

}  // namespace vm
