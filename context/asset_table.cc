/*
 * Looks up embedded files by key and unpacks them. A look-up hashes the key to one slot, follows
 * its index to a file entry and confirms the key; get then streams that entry through a fresh
 * Brotli decoder. A missing key and a damaged stream both come back as no value. The table data is
 * only read, and decoder state is local to each call.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vm {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  constexpr std::size_t kBuffer = 4096;
  std::string out;
  out.reserve(size);
  unsigned char input[kBuffer];
  unsigned char output[kBuffer];
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const unsigned char* next_in = input;
  for (;;) {
    // Refills only once the decoder has used up the previous chunk; 10,000 bytes go in as 4096,
    // 4096 and 1808.
    if (avail_in == 0 && consumed < size) {
      avail_in = std::min(kBuffer, size - consumed);
      std::copy_n(data + consumed, avail_in, input);
      consumed += avail_in;
      next_in = input;
    }
    std::size_t avail_out = kBuffer;
    unsigned char* next_out = output;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is kept before the result is examined, since the call that finishes the stream can
    // also produce bytes.
    out.append(reinterpret_cast<const char*>(output), kBuffer - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one stream.
        if (avail_in != 0 || consumed != size) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == size && avail_in == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

const EmbeddedFile* CompressedAssetTable::find(std::string_view key) const {
  if (data_.slot_count == 0) return nullptr;
  // The mask replaces a modulo because slot_count is a power of two: with 8 slots, the low three
  // bits choose.
  std::int32_t index = data_.slots[asset_key_hash(data_.seed, key) & (data_.slot_count - 1)];
  if (index < 0) return nullptr;
  const EmbeddedFile& file = data_.files[index];
  // An unknown key can land on an occupied slot, so the stored key decides.
  return file.key == key ? &file : nullptr;
}

std::optional<std::string> CompressedAssetTable::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (!file) return std::nullopt;
  return brotli_decompress(file->brotli, file->brotli_size);
}

std::vector<std::string> CompressedAssetTable::csp_hashes(std::string_view) const {
  return {data_.script_hashes, data_.script_hashes + data_.script_hash_count};
}

}  // namespace vm
