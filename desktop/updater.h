// The update facility: reads the release description from the configured
// feed over HTTPS (certificates checked against the system store), offers a
// version newer than the running one, downloads its package with a callback
// per chunk and hands it over only once its minisign signature by the
// configured key verifies, then installs it in place of the executable.
//
// The feed ("latest.json") is one JSON object: "version" (semantic version,
// an optional leading "v"), optional "notes" and "pub_date" (RFC 3339), and
// "platforms" with an entry per target ("linux-x86_64") holding "url" (HTTPS)
// and "signature" (Base64 of the package's .minisig file).
// An Updater is used by one thread at a time; each call blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/context.h"
#include "desktop/minisign.h"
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
  std::string target = "linux-x86_64";
  // The file the package replaces; by default the running executable.
  std::optional<std::filesystem::path> install_path;
  // Extra certificate authorities to trust (tests on loopback).
  std::optional<std::filesystem::path> ca_file;
};

// Called for every chunk received: its length and the announced total size.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails on a configuration error (no HTTPS endpoint, no valid key).
  static vm::Result<Updater> make(UpdaterOptions options);

  // The offered release, none when nothing newer is on offer, or the reason.
  vm::Result<std::optional<Release>> check();
  // The whole package, only after its signature verified.
  vm::Result<std::string> download(const Release& release, const ChunkCallback& on_chunk);
  // Writes the package beside the executable and moves it into place.
  vm::Result<void> install(std::string package);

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
// the text is not an RFC 3339 date-time.
std::optional<std::string> format_release_date(std::string_view rfc3339);

}  // namespace desktop
