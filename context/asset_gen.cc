// Build step: turns a web folder into the source of its asset table. Every
// file becomes one brotli stream keyed by "/" and its path inside the folder;
// the keys get a perfect hash (a seed under which no two keys share a slot);
// every script gets its digest, the SHA-256 of its text with CR LF read as
// LF, as "'sha256-<Base64>'". Each KEY=FILE argument adds one file from
// elsewhere under that key (a packaged library the page loads); it must exist
// and its key must not be taken by the folder.
//
//   velmarin_asset_gen WEB_FOLDER OUTPUT.cc [KEY=FILE ...]
//
// OUTPUT.cc is written whole and then moved into place. Exits non-zero with one line on standard error when a
// file cannot be read or compressed.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/asset_table.h"
#include "platform/atomic_write.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string compressed;
};

std::string read_file(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ok = static_cast<bool>(in) || in.eof();
  return bytes;
}

std::string compress(const std::string& bytes, bool& ok) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_TRUE;
  out.resize(size);
  return out;
}

std::string script_digest(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string cxx_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmarin_asset_gen WEB_FOLDER OUTPUT.cc [KEY=FILE ...]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> digests;
  auto add = [&](const std::string& key, const fs::path& path) {
    bool ok = false;
    std::string bytes = read_file(path, ok);
    if (!ok) {
      std::fprintf(stderr, "velmarin_asset_gen: cannot read %s\n", path.c_str());
      return false;
    }
    Entry entry{key, compress(bytes, ok)};
    if (!ok) {
      std::fprintf(stderr, "velmarin_asset_gen: cannot compress %s\n", path.c_str());
      return false;
    }
    if (key.size() > 3 && key.ends_with(".js")) digests.emplace_back(key, script_digest(bytes));
    entries.push_back(std::move(entry));
    return true;
  };
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      if (!add("/" + fs::relative(it->path(), root).generic_string(), it->path())) return 1;
    }
  }
  for (int i = 3; i < argc; ++i) {
    const std::string extra = argv[i];
    const std::size_t eq = extra.find('=');
    if (eq == std::string::npos || eq == 0 || extra[0] != '/') {
      std::fprintf(stderr, "velmarin_asset_gen: '%s' is not KEY=FILE with a key that begins with /\n", argv[i]);
      return 2;
    }
    const std::string key = extra.substr(0, eq);
    const fs::path path = extra.substr(eq + 1);
    if (!fs::is_regular_file(path, ec)) {
      std::fprintf(stderr, "velmarin_asset_gen: %s for %s is missing\n", path.c_str(), key.c_str());
      return 1;
    }
    for (const Entry& e : entries) {
      if (e.key == key) {
        std::fprintf(stderr, "velmarin_asset_gen: %s is in the web folder as well\n", key.c_str());
        return 1;
      }
    }
    if (!add(key, path)) return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(digests.begin(), digests.end());

  // Twice as many slots as keys keeps the seed search short.
  std::size_t slot_count = 1;
  while (slot_count < entries.size() * 2) slot_count <<= 1;
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
  for (;; ++seed) {
    slots.assign(slot_count, -1);
    bool clash = false;
    for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
      auto& slot = slots[vm::asset_key_hash(seed, entries[i].key) & (slot_count - 1)];
      if (slot >= 0) clash = true;
      else slot = static_cast<std::int32_t>(i);
    }
    if (!clash) break;
  }

  std::ostringstream src;
  src << "// Generated by velmarin_asset_gen from the web folder. Do not edit.\n"
         "#include \"context/asset_table.h\"\n#include \"context/embedded_assets.h\"\n\n"
         "namespace vm {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "// " << entries[i].key << "\nconst unsigned char kFile" << i << "[] = {";
    const std::string& c = entries[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
    }
    src << "\n};\n\n";
  }
  src << "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    src << "  {" << cxx_string(entries[i].key) << ", kFile" << i << ", sizeof kFile" << i << "},\n";
  if (entries.empty()) src << "  {\"\", nullptr, 0},\n";
  src << "};\n\nconst std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i) src << (i % 16 == 0 ? "\n  " : "") << slots[i] << ',';
  src << "\n};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (auto& [key, digest] : digests) src << "  " << cxx_string(digest) << ",  // " << key << "\n";
  if (digests.empty()) src << "  \"\",\n";
  src << "};\n\n}  // namespace\n\n"
         "std::unique_ptr<desktop::AssetTable> embedded_assets() {\n"
         "  return std::make_unique<CompressedAssetTable>(EmbeddedAssetData{\n"
      << "      kFiles, " << entries.size() << ", kSlots, " << slots.size() << ", " << seed << "u, kScriptHashes, "
      << digests.size() << "});\n}\n\n}  // namespace vm\n";

  std::string text = src.str();
  fs::path tmp = output;
  tmp += ".tmp";
  if (auto failed = vm::write_file_atomically(output, text, {.temporary = tmp, .permissions = 0644})) {
    std::fprintf(stderr, "velmarin_asset_gen: cannot write %s: %s\n", output.c_str(), failed->os_text.c_str());
    return 1;
  }
  return 0;
}
