// The asset table built from the fixture web folder: every file comes back
// byte for byte, the digests are those of the scripts' LF form in key order,
// and a damaged stream counts as a missing file.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "context/asset_table.h"
#include "context/embedded_assets.h"
#include "platform/base64.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// VELMARIN_SOURCE_DIR has to be set for the test run, as its value goes straight into the path.
fs::path fixture_dir() { return fs::path(std::getenv("VELMARIN_SOURCE_DIR")) / "tests/desktop/fixture_webui"; }

std::vector<std::pair<std::string, fs::path>> fixture_files() {
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto& entry : fs::recursive_directory_iterator(fixture_dir()))
    if (entry.is_regular_file())
      files.emplace_back("/" + fs::relative(entry.path(), fixture_dir()).generic_string(), entry.path());
  // Directory iteration has no set order; sorting the pairs puts them in key order, which the
  // digest test relies on.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(AssetTable, EveryFileComesBackByteForByte) {
  auto table = embedded_assets();
  auto files = fixture_files();
  // With no fixture files the loop below would pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const auto& [key, path] : files) {
    auto bytes = table->get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, testing::read_text(path)) << key;
  }
  // Equal counts show that the table holds nothing beyond the fixture's files. The cast relies on
  // embedded_assets() handing out a CompressedAssetTable.
  EXPECT_EQ(static_cast<const CompressedAssetTable&>(*table).size(), files.size());
  for (const char* absent : {"", "/", "index.html", "/INDEX.HTML", "/js", "/js/", "/nothing", "/index.html/"})
    EXPECT_FALSE(table->get(absent)) << absent;
}

TEST(AssetTable, ScriptDigestsAreOfTheLfFormInKeyOrder) {
  auto table = embedded_assets();
  std::vector<std::string> expected;
  for (const auto& [key, path] : fixture_files()) {
    if (!key.ends_with(".js")) continue;
    std::string text = testing::read_text(path), lf;
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR or one at the
    // very end stays.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    expected.push_back("'sha256-" + base64_encode({reinterpret_cast<char*>(digest), sizeof digest}) + "'");
  }
  ASSERT_EQ(expected.size(), 3u);  // first.js, app.js, util.js
  EXPECT_EQ(table->csp_hashes("/index.html"), expected);
  // A SHA-256 digest is 32 bytes, so 44 characters in base64; the 8 of the opening 'sha256- and
  // the closing quote make 53.
  for (const auto& d : table->csp_hashes("/index.html")) EXPECT_EQ(d.size(), 53u);
}

TEST(AssetTable, DamagedStreamsDoNotDecompress) {
  auto table = embedded_assets();
  const EmbeddedFile* file = static_cast<const CompressedAssetTable&>(*table).find("/css/styles.css");
  ASSERT_NE(file, nullptr);
  std::string stream(reinterpret_cast<const char*>(file->brotli), file->brotli_size);
  auto decode = [](const std::string& s) {
    return brotli_decompress(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // The undamaged stream has to decode first, or the refusals below would prove nothing.
  ASSERT_TRUE(decode(stream));
  EXPECT_FALSE(decode(stream.substr(0, stream.size() - 1))) << "truncated";
  EXPECT_FALSE(decode(stream + "x")) << "trailing bytes";
  EXPECT_FALSE(decode("not a brotli stream at all"));
  EXPECT_FALSE(decode(""));
}

TEST(AssetTable, LargeStreamsCrossManyBuffers) {
  // Far more than one 4,096-byte buffer in and out, poorly compressible.
  std::string text;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    // Unsigned arithmetic wraps, so every run makes the same text. The letter is taken from the
    // upper bits because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  std::string stream(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // `size` goes in as the buffer's capacity and comes back as the compressed length. `stream`
  // itself is not shortened, so the decoder must be given `size`, not stream.size().
  std::size_t size = stream.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(stream.data())));
  // More than 12,288 compressed bytes, so the input side also has to be refilled several times.
  ASSERT_GT(size, 3 * 4096u);
  auto back = brotli_decompress(reinterpret_cast<const unsigned char*>(stream.data()), size);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

}  // namespace
}  // namespace vm
