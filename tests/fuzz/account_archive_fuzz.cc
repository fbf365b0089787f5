// The move back's reader of the server's account archive over any bytes
// (the server's archive is outside input): whatever the bytes say, only
// account names listed as plain files are written, as regular files, each
// within the bound for one file and all within the total and the room on
// the disk, and an unpacking that succeeds writes at least what the listing
// counted.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "server/account_archive.h"
#include "shared/account_names.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// One private folder for the whole run; each input reuses it.
const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string name = (fs::temp_directory_path() / "account-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    return fs::path(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = scratch() / "download.tgz";
  const fs::path into = scratch() / "download";
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const vm::ArchiveBounds bounds{
      .archive_bytes = 1 << 20, .file_bytes = 64 << 10, .total_bytes = 256 << 10, .spare_bytes = 0};
  const std::vector<std::string> names = vm::account_file_variants(vm::account_base_names());

  vm::Result<vm::ArchiveListing> listing = vm::list_account_archive(archive, names, bounds);
  if (!listing) {
    FUZZ_CHECK(!listing.error().empty());
    return 0;
  }
  FUZZ_CHECK(listing->plain_bytes <= bounds.total_bytes);
  for (const std::string& name : listing->arrived)
    FUZZ_CHECK(std::find(names.begin(), names.end(), name) != names.end());
  for (const std::string& name : listing->plain)
    FUZZ_CHECK(listing->arrived.count(name) && listing->member_of.count(name));
  FUZZ_CHECK(listing->member_of.size() == listing->plain.size());

  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directory(into, ec);
  FUZZ_CHECK(!ec);
  // The disk as the fuzzer sees it: room for what the bounds allow, and a
  // little less, so that what is written is counted against it too.
  const vm::DiskRoom room{.folder = scratch(), .bytes = bounds.total_bytes - 1024};
  vm::Result<void> unpacked = vm::unpack_account_archive(archive, *listing, into, room, bounds);
  if (!unpacked) FUZZ_CHECK(!unpacked.error().empty());
  std::uint64_t written = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(into)) {
    FUZZ_CHECK(listing->plain.count(entry.path().filename().string()));
    FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
    const std::uint64_t bytes = fs::file_size(entry.path());
    FUZZ_CHECK(bytes <= bounds.file_bytes);
    written += bytes;
  }
  FUZZ_CHECK(written <= bounds.total_bytes && written <= room.bytes);
  // At least what the listing counted: holes are written out, and a sparse
  // member's data may come to more than its header declares, as tar would
  // unpack it.
  if (unpacked) FUZZ_CHECK(written >= listing->plain_bytes);
  return 0;
}
