// The gzip tar archive of account files that a move back receives from the
// server, read with bounds: first listed, so that what it would unpack is
// known and checked before anything on this computer moves, then unpacked
// into a staging folder, counting the bytes as they come. The server is
// outside input: its archive may declare more than it holds, hold more than
// it declares, or inflate without end, and none of that reaches the disk.
//
// Only members named exactly as one of the account names and stored as
// regular files are ever written, as new files of this user's alone; every
// other member (a path, "..", a link, a device, a folder, another name) is
// only counted. When a name appears twice, the later member is the one
// that counts, as tar would leave it.
//
// File work on the calling thread only; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vm {

// What a move back takes from the server. A busy bot's account database is
// tens of MB after months of trading, its state and configuration a few KB,
// so these leave room for databases many times that size while keeping a
// hostile archive from filling the disk (a few MB of gzip can declare
// GiBs). The archive itself may be a little larger than what it unpacks
// to, as gzip adds a few bytes to data it cannot shrink. Tests hand in
// small ones.
struct ArchiveBounds {
  std::uint64_t archive_bytes = (2ull << 30) + (64ull << 20);  // the download, as it arrives
  std::uint64_t file_bytes = 1ull << 30;                       // any one member
  std::uint64_t total_bytes = 2ull << 30;                      // all members together
  // Left free on the data folder's file system once the accounts are
  // unpacked, so the engines that start on them can still write.
  std::uint64_t spare_bytes = 256ull << 20;
  // The bytes free on the file system of a folder, or the clause for the
  // failed look; null: the system's figure. A test hands in its own, so a
  // disk that is nearly full needs no full disk.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_bytes = nullptr;
};

// The archive's account names as the listing found them.
struct ArchiveListing {
  std::set<std::string> arrived;  // every account name the archive holds, of any kind
  std::set<std::string> plain;    // those whose last member is a regular file
  std::uint64_t plain_bytes = 0;  // what unpacking those writes
  // For each plain name, which member holds it (0 for the first member).
  std::map<std::string, std::uint64_t> member_of;
};

// Reads every member's header of the archive at `archive`. Refuses, with
// one clause naming what was too large: a member over `bounds.file_bytes`,
// members that together come to more than `bounds.total_bytes`, and an
// archive that inflates past that total with headers alone. Stops at the
// first of them, so a gzip bomb is not inflated further. A broken archive
// answers libarchive's text, starting "couldn't unpack the server's
// accounts (".
Result<ArchiveListing> list_account_archive(const std::filesystem::path& archive, const std::vector<std::string>& names,
                                            const ArchiveBounds& bounds);

// How many bytes may still be written to the file system of `folder` with
// `bounds.spare_bytes` left free (0 when fewer are free); on failure the
// clause for the failed look.
Result<std::uint64_t> room_left(const std::filesystem::path& folder, const ArchiveBounds& bounds);

// The room a move back may fill on the file system of `folder`: `bytes`
// may be written there with `bounds.spare_bytes` left free.
struct DiskRoom {
  std::filesystem::path folder;
  std::uint64_t bytes = 0;
};

// Whether the file system of `folder` has room for `listing.plain_bytes`
// with `bounds.spare_bytes` left over: answers that room; when there is
// not enough, the clause that says how much is needed and how much is free.
Result<DiskRoom> check_room_for(const std::filesystem::path& folder, const ArchiveListing& listing,
                                const ArchiveBounds& bounds);

// Writes the archive's plain account files, as listed, into the existing
// empty folder `into` (mode 0600 each), on the file system `room` was
// found for, counting every byte against the bounds again and against
// `room`: what a member declares is only what its header says, and a
// sparse member's data can come to far more. On failure answers the clause
// that says why; what was written stays in `into` for the caller to remove.
Result<void> unpack_account_archive(const std::filesystem::path& archive, const ArchiveListing& listing,
                                    const std::filesystem::path& into, const DiskRoom& room,
                                    const ArchiveBounds& bounds);

// A byte count as a sentence writes it: "512 bytes", "40 KiB", "3 MiB",
// "1.5 GiB" (one decimal where it is not whole, rounded down).
std::string size_words(std::uint64_t bytes);

}  // namespace vm
