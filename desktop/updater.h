// The update facility: reads the release description from the configured
// feed over HTTPS (certificates checked against the system store), offers a
// version newer than the running one, downloads its package with a callback
// per chunk (refusing a package over the configured bound while it arrives)
// and hands it over only once its minisign signature by the configured key
// verifies and the version that signature vouches for is the one offered,
// then installs it in place of the whole installed tree (update_package.h)
// once the new program has answered --version with the offered version.
// Each request has a time limit in all (the feed's in seconds, the
// package's in minutes) and a low-speed limit (UpdaterSettings).
//
// The feed ("latest.json") is one JSON object: "version" (semantic version,
// an optional leading "v"), optional "notes" and "pub_date" (RFC 3339), and
// "platforms" with an entry per target ("linux-x86_64") holding "url" (HTTPS)
// and "signature" (Base64 of the package's .minisig file). The signature's
// trusted comment carries the release's version as the word "version:X.Y.Z".
// An Updater is used by one thread at a time; each call blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/app_context.h"
#include "desktop/minisign.h"
#include "desktop/update_package.h"
#include "platform/result.h"

namespace desktop {

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "2026-12-01 9:05:00.5 +00:00:00"
  std::string url;
  std::string signature;  // the .minisig file's text
};

struct UpdaterOptions {
  UpdaterSettings settings;
  SemVer current;
  // The program's name: the first word of its --version, the name its
  // installed folders are made from (ProductNames) and the first word of the
  // user agent of every request ("<name> updater").
  std::string product_name;
  std::string target = "linux-x86_64";
};

// Called for every chunk received: its length and the announced total size.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails on a configuration error (no HTTPS endpoint, no valid key).
  static vm::Result<Updater> make(UpdaterOptions options);

  // The offered release, none when nothing newer is on offer, or the reason.
  vm::Result<std::optional<Release>> check();
  // The installed tree an install would replace, or why there is none the
  // user can update (a build folder, a shared or unwritable folder). Asked
  // before anything is downloaded or stopped.
  vm::Result<InstallTree> install_target() const;
  // The whole package, only after its signature verified and the version it
  // vouches for is the offered one, newer than the running one.
  vm::Result<std::string> download(const Release& release, const ChunkCallback& on_chunk);
  // Unpacks and checks the package of `release` beside the installed tree,
  // its program asked once for its version (nothing running is touched);
  // the bytes are released. Under `lock`, which outlives the staged tree.
  vm::Result<StagedTree> stage(const InstallLock& lock, std::string package, const Release& release);
  // Puts the staged tree in place of the installed one; on failure the tree
  // is as it was.
  vm::Result<void> install(StagedTree& staged);
  // Finishes or undoes an install that was cut short beside the installed
  // tree. Nothing to do for a program that is no installed tree, or while
  // another install runs. On failure answers why.
  vm::Result<void> finish_interrupted() const;

 private:
  explicit Updater(UpdaterOptions options, MinisignKey key) : options_(std::move(options)), key_(key) {}
  UpdaterOptions options_;
  MinisignKey key_;
};

// The release that a feed's text offers over `current` for `target`: none
// when its version is not newer; fails with the sentence the user sees when
// the text is not a valid release description (`endpoint` names the feed).
vm::Result<std::optional<Release>> parse_release_feed(std::string_view text, const std::string& endpoint,
                                                      const SemVer& current, const std::string& target);

// "2026-12-01T09:05:00.50Z" as "2026-12-01 9:05:00.5 +00:00:00"; none when
// the text is not an RFC 3339 date-time of a real day and time (no month
// 13, no 30 February, no hour 24, no offset beyond 23:59).
std::optional<std::string> format_release_date(std::string_view rfc3339);

}  // namespace desktop
