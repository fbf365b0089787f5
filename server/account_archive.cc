/*
 * Reads a gzip tar with libarchive in two passes. list_account_archive goes by the headers and
 * notes, for each wanted name, the index of its last member; check_room_for compares the listed
 * bytes with the free disk space and answers a DiskRoom; unpack_account_archive starts again from
 * the front and writes the members whose name and index match the listing. Both passes must see
 * the same archive, since the index is just a count from 0. Declared sizes bound the first pass,
 * bytes about to be written bound the second, and both watch how far the archive has inflated.
 */
#include "server/account_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/os_error.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

// Headers are a few hundred bytes a member, and libarchive refuses a single
// special header (a long name, pax records) above 1 MiB; an archive whose
// headers alone come to more than this is no archive of account files.
constexpr std::uint64_t kHeaderBytes = 64ull << 20;

// Freeing also closes the archive file, so every early return releases both.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// The text belongs to the archive object, so it is copied into the answer while the reader is
// still alive.
std::string broken(archive* a) {
  const char* text = archive_error_string(a);
  return "couldn't unpack the server's accounts (" + std::string(text ? text : "the archive is broken") + ")";
}

Result<Reader> open_archive(const fs::path& path) {
  Reader reader(archive_read_new());
  if (!reader) return fail("couldn't unpack the server's accounts (out of memory)");
  // Only the gzip filter and the tar format are switched on; a zip file, say, fails as
  // unrecognized.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(broken(reader.get()));
  return reader;
}

// The next member's header; `at_end` says the archive ended instead.
Result<archive_entry*> next_member(archive* a, bool& at_end) {
  // The entry belongs to the reader and is reused for the next header: callers don't free it and
  // take what they need before moving on.
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  at_end = rc == ARCHIVE_EOF;
  // The end is a success with a null entry, so callers test at_end before they touch it.
  if (at_end) return entry;
  // After a warning the header is still usable.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(broken(a));
  return entry;
}

std::string too_much(const ArchiveBounds& bounds) {
  return "the server's accounts come to more than " + size_words(bounds.total_bytes) + ", more than a move back takes";
}

// Whether the archive has inflated past its bound so far, headers included.
bool inflated_too_far(archive* a, const ArchiveBounds& bounds) {
  // Filter 0 is the uncompressed side, so this counts inflated bytes. With the default bounds the
  // limit is 2 GiB plus 64 MiB.
  const la_int64_t inflated = archive_filter_bytes(a, 0);
  return inflated > 0 && static_cast<std::uint64_t>(inflated) > bounds.total_bytes + kHeaderBytes;
}

std::uint64_t declared_size(archive_entry* entry) {
  // A missing or negative size counts as 0; a negative one cast directly would become a huge
  // number.
  if (!archive_entry_size_is_set(entry)) return 0;
  return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
}

std::string member_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  // A std::string can't be built from null, so a member without a name gets an empty one.
  return name ? name : "";
}

// A member's name from the server, fit for a sentence.
std::string shown_name(const std::string& name) {
  // Cut to 80 bytes first, so a very long name can't swamp the message.
  std::string shown = display_text(name.substr(0, 80));
  return shown.empty() ? "a file without a name" : shown;
}

// A member over the bound for one file: its size as declared, or none
// when it turned out larger while unpacking.
std::string file_too_large(const std::string& name, std::optional<std::uint64_t> size, const ArchiveBounds& bounds) {
  const std::string limit = "the " + size_words(bounds.file_bytes) + " a move back takes for one file";
  if (!size) return "the server's " + shown_name(name) + " is larger than " + limit;
  return "the server's " + shown_name(name) + " is " + size_words(*size) + ", more than " + limit;
}

}  // namespace

std::string size_words(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  std::uint64_t unit = 1024;
  // Ends at TiB, the last unit; larger counts just get a larger number in front.
  while (u < 3 && bytes / unit >= 1024) {
    unit *= 1024;
    ++u;
  }
  const std::uint64_t whole = bytes / unit;
  // For 1610612736 bytes the unit is 1 GiB, whole is 1 and the rest 536870912 * 10 / 1073741824 =
  // 5, giving "1.5 GiB". For 1100 bytes the tenth comes to 0 and is left out: "1 KiB". The rest is
  // below 2^40, so the product can't overflow.
  const std::uint64_t tenth = (bytes % unit) * 10 / unit;
  return std::to_string(whole) + (tenth ? "." + std::to_string(tenth) : "") + " " + units[u];
}

Result<ArchiveListing> list_account_archive(const fs::path& path, const std::vector<std::string>& names,
                                            const ArchiveBounds& bounds) {
  Result<Reader> reader = open_archive(path);
  if (!reader) return std::move(reader).take_error();
  archive* a = reader->get();
  const std::set<std::string> wanted(names.begin(), names.end());
  struct Last {
    std::uint64_t member;
    bool plain;
    std::uint64_t size;
  };
  // Overwritten at each repeat, so the last member decides, whatever its kind: a regular file
  // followed by a link of the same name leaves the name not plain.
  std::map<std::string, Last> last;
  std::uint64_t total = 0;
  for (std::uint64_t member = 0;; ++member) {
    bool at_end = false;
    Result<archive_entry*> entry = next_member(a, at_end);
    if (!entry) return std::move(entry).take_error();
    if (at_end) break;
    if (inflated_too_far(a, bounds)) return fail(too_much(bounds));
    // Checked before the member's data is passed over, which would inflate it.
    const std::uint64_t size = declared_size(*entry);
    const std::string name = member_name(*entry);
    // Bounding each size before adding it, and the sum right after, keeps the sum from wrapping
    // around under the default bounds.
    if (size > bounds.file_bytes) return fail(file_too_large(name, size, bounds));
    // Members nobody asked for count too, because passing over them still inflates them.
    total += size;
    if (total > bounds.total_bytes) return fail(too_much(bounds));
    if (!wanted.count(name)) continue;
    // libarchive can report a hard link with the type of a regular file, so the link target is
    // checked as well.
    const bool plain = archive_entry_filetype(*entry) == AE_IFREG && archive_entry_hardlink(*entry) == nullptr;
    last[name] = Last{.member = member, .plain = plain, .size = size};
  }

  ArchiveListing listing;
  for (const auto& [name, found] : last) {
    listing.arrived.insert(name);
    if (!found.plain) continue;
    listing.plain.insert(name);
    // The declared size, which for a sparse member includes its holes.
    listing.plain_bytes += found.size;
    listing.member_of[name] = found.member;
  }
  return listing;
}

namespace {

Result<std::uint64_t> available_in(const fs::path& folder, const ArchiveBounds& bounds) {
  if (bounds.free_bytes) return bounds.free_bytes(folder);
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec)
    return fail("couldn't find out how much room is left for the server's accounts in " + folder.string() + " (" +
                os_error_text(ec) + ")");
  // `available` is what an ordinary user may fill; it can be less than the free space, part of
  // which may be reserved.
  return static_cast<std::uint64_t>(space.available);
}

}  // namespace

Result<std::uint64_t> room_left(const fs::path& folder, const ArchiveBounds& bounds) {
  Result<std::uint64_t> available = available_in(folder, bounds);
  if (!available) return available;
  // The comparison keeps the unsigned subtraction from wrapping: with 256 MiB to spare, 300 MiB
  // available leaves 44 MiB and 100 MiB leaves 0.
  return *available > bounds.spare_bytes ? *available - bounds.spare_bytes : 0;
}

Result<DiskRoom> check_room_for(const fs::path& folder, const ArchiveListing& listing, const ArchiveBounds& bounds) {
  Result<std::uint64_t> available = available_in(folder, bounds);
  if (!available) return std::move(available).take_error();
  // An exact fit is enough. The answer is all the room above the spare bytes, not just what the
  // listing needs.
  if (*available >= listing.plain_bytes + bounds.spare_bytes)
    return DiskRoom{.folder = folder, .bytes = *available - bounds.spare_bytes};
  return fail("there isn't room for the server's accounts on this computer: they take " +
              size_words(listing.plain_bytes) + " and " + size_words(bounds.spare_bytes) +
              " should stay free, but the disk of " + folder.string() + " has " + size_words(*available) + " free");
}

Result<void> unpack_account_archive(const fs::path& path, const ArchiveListing& listing, const fs::path& into,
                                    const DiskRoom& room, const ArchiveBounds& bounds) {
  Result<Reader> reader = open_archive(path);
  if (!reader) return std::move(reader).take_error();
  archive* a = reader->get();
  // Counts only what is written, unlike the listing's total, which takes in every member.
  std::uint64_t total = 0;
  // Every byte written counts against the bounds and the room alike.
  auto over = [&](const std::string& name, std::uint64_t written) -> std::optional<std::string> {
    // The caller adds the new bytes to both counts first. The first limit passed, in the order
    // file, total, room, picks the message.
    if (written > bounds.file_bytes) return file_too_large(name, std::nullopt, bounds);
    if (total > bounds.total_bytes) return too_much(bounds);
    if (total > room.bytes)
      return "there isn't room for the server's accounts on this computer: they unpack to more than they declared, "
             "and unpacking them would leave less than " +
             size_words(bounds.spare_bytes) + " free on the disk of " + room.folder.string();
    return std::nullopt;
  };
  std::vector<char> buffer(64 * 1024);
  // Skipped members advance the index too, which keeps it in step with the listing's.
  for (std::uint64_t member = 0;; ++member) {
    bool at_end = false;
    Result<archive_entry*> entry = next_member(a, at_end);
    if (!entry) return std::move(entry).take_error();
    if (at_end) break;
    if (inflated_too_far(a, bounds)) return fail(too_much(bounds));
    const std::string name = member_name(*entry);
    auto chosen = listing.member_of.find(name);
    // The name alone isn't enough: if it occurs as members 0 and 4, the listing holds 4 and member
    // 0 is skipped here.
    if (chosen == listing.member_of.end() || chosen->second != member) continue;

    // `name` equals a key of the listing, and those came from the caller's list of names, so no
    // path made up by the archive gets into this join.
    Result<OwnedHandle> file = open_for_writing(into / name, OpenFor::CreateNew, 0600);
    if (!file) return fail("couldn't unpack the server's " + name + " (" + file.error() + ")");
    // The bytes as they come, whatever the header said.
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return fail(broken(a));
      written += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
      // Asked before the write, so the chunk that passes a limit isn't written.
      if (std::optional<std::string> why = over(name, written)) return fail(std::move(*why));
      if (Result<void> put = write_all(file->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          !put)
        return fail("couldn't unpack the server's " + name + " (" + put.error() + ")");
    }
    // A sparse member's data can end before the file does; the rest is a
    // hole, which reads as zeros.
    const std::uint64_t size = declared_size(*entry);
    // The buffer still holds the last data read and must be cleared before it serves as the zeros
    // of the hole.
    std::fill(buffer.begin(), buffer.end(), '\0');
    // Doesn't run when the data reached the declared size or went beyond it. With 100 KiB declared
    // and 10 KiB read, it writes 64 KiB and then 26 KiB.
    while (written < size) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, buffer.size()));
      written += chunk;
      // Zeros take up the bounds and the room just as data does.
      total += chunk;
      if (std::optional<std::string> why = over(name, written)) return fail(std::move(*why));
      if (Result<void> put = write_all(file->get(), std::string_view(buffer.data(), chunk)); !put)
        return fail("couldn't unpack the server's " + name + " (" + put.error() + ")");
    }
  }
  return {};
}

}  // namespace vm
