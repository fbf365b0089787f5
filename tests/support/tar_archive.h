// Test support: tar archives made by hand, for what tar itself would not
// write: a ustar header that declares any size, and a sparse member whose
// header says less than its data holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vm::testing {

// A ustar header for one member of `size` bytes (at most 8 GiB - 1) and the
// type `type` ('0' a regular file, 'x' a pax header).
inline std::string tar_header(const std::string& name, std::uint64_t size, char type = '0') {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    put(at, std::string(digits, width - 1));
  };
  put(0, name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  put(148, "        ");
  h[156] = type;
  put(257, std::string("ustar\0"
                       "00",
                       8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  h.replace(148, 7, std::string(digits, 6) + '\0');
  return h;
}

namespace sparse_archive_detail {

inline std::string padded(std::string bytes) {
  bytes.append((512 - bytes.size() % 512) % 512, '\0');
  return bytes;
}

// One pax record: "LENGTH key=value\n", LENGTH counting itself.
inline std::string record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) length = std::to_string(length).size() + body.size();
  return std::to_string(length) + body;
}

}  // namespace sparse_archive_detail

// A tar archive (pax, sparse format 1.0, as GNU tar writes one for a file
// with holes) whose one member declares `declared` bytes as its size while
// its sparse map holds one region of `delivered` bytes from offset 0. A
// reader that trusts the declared size sees a small file; tar and
// libarchive deliver every byte of the region.
inline std::string lying_sparse_tar(const std::string& name, std::uint64_t declared, std::size_t delivered) {
  using namespace sparse_archive_detail;
  const std::string pax = record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
                          record("GNU.sparse.name", name) + record("GNU.sparse.realsize", std::to_string(declared));
  const std::string map = padded("1\n0\n" + std::to_string(delivered) + "\n");
  return tar_header("PaxHeaders/" + name, pax.size(), 'x') + padded(pax) +
         tar_header("GNUSparseFile.0/" + name, map.size() + delivered, '0') + map +
         padded(std::string(delivered, 'z')) + std::string(1024, '\0');
}

}  // namespace vm::testing
