// The server folder ("server" in the data folder) and the one durable record
// of the remote-server feature, ServerInfo in server.json.
//
// A readable record means the bots run on the user's own server. Reading
// never fails: any fault reads as no record. The record reaches server.json
// only by a rename, so a reader sees the earlier file or the whole new one.
// The token is stored sealed for the current user (platform/data_protection)
// under the key of `program`, the program's name in lower case as the caller
// gives it (AppState::program).
// No lock; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/data_protection.h"
#include "platform/result.h"

namespace vm {

struct ServerInfo {
  std::string host;
  std::string url;
  std::string token;
  std::string version;
  std::uint64_t installed_at = 0;
  bool https_ok = false;
  // The PEM text of the certificate the server's HTTPS front serves, when
  // the installer made it (a bare address); "" when a public authority
  // issues it. The window accepts this one certificate for the url's host.
  // Stored as a seventh member only when set: readers that know the six
  // skip it, and a record without it reads as it always did.
  std::string certificate = {};
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The server folder once it was checked and made: only open_server_folder
// makes one, so whatever takes a ServerFolder works in a folder that was
// asked first. Its paths are only names: asking for one touches nothing.
class ServerFolder {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<ServerFolder> open_server_folder(const std::filesystem::path& data_dir);
  explicit ServerFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Checks the data folder's "server" and makes it, with its parents, when it
// is missing, kept for this user only (a failure to make it is ignored: what
// then uses a path in it fails with its own error). A link at its name is
// refused as a link at a file's name is: nothing is read, written, made or
// chmod'ed through it, and the answer is one sentence for it (the record
// and the log then read as none, writes and ssh fail with it).
Result<ServerFolder> open_server_folder(const std::filesystem::path& data_dir);

std::filesystem::path ssh_key_path(const ServerFolder& folder);
std::filesystem::path known_hosts_path(const ServerFolder& folder);
std::filesystem::path install_log_path(const ServerFolder& folder);
// The most of the install log that is read back (the screen and the
// install's transcript); a longer log reads as empty.
inline constexpr std::size_t kInstallLogLimit = 16u << 20;
std::filesystem::path server_json_path(const ServerFolder& folder);

// Whole seconds since 1970-01-01 UTC; 0 on a clock set before then.
std::uint64_t unix_now();

// The record in server.json, token unsealed; none on any fault, a url
// that check_record_url refuses included. A token
// sealed by this program that does not open here reads as "" (no token).
// The data folder's form opens the server folder first; a refused one
// reads as none.
std::optional<ServerInfo> load_server_info(const ServerFolder& folder, std::string_view program);
std::optional<ServerInfo> load_server_info(const std::filesystem::path& data_dir, std::string_view program);

// The same for the question whether this computer may run its own bots: a
// refused server folder answers open_server_folder's sentence, never "no
// server", since the record behind it may say the bots run on the server.
Result<std::optional<ServerInfo>> read_server_record(const std::filesystem::path& data_dir, std::string_view program);

// The record in a stored text, token as stored: one strict JSON object with
// the six members in any order (or, as earlier files have it, a list of the
// six values), each of its type; none for anything else. Other members are
// skipped; a `certificate` that is not text reads as none, the rest of the
// record as it stands.
std::optional<ServerInfo> parse_stored_server_info(std::string_view text);

// Whether `url`, as an installer reported it, may be the record's url for
// the server whose typed address has the host part `host` (which is also
// the site the installer is given): "https://", that host (letter case
// aside), an optional ":" and port, and nothing after it but "/". The page
// sends the bots' token there and the window trusts the reported
// certificate for that host, so anything else is refused with one sentence.
Result<void> check_bots_url(std::string_view url, std::string_view host);

// check_bots_url for a record: its url against the host part of the typed
// address it keeps (the trimmed text itself where that does not parse). The
// install stores no record that fails it, and a stored one that fails it
// (written by hand, or by a program that had the folder) reads as none.
Result<void> check_record_url(const ServerInfo& info);

// Writes server.tmp, then renames it over server.json. On failure answers
// "couldn't write <tmp>: <os text>" (creating the file) or the OS text alone
// (writing, renaming); the earlier server.json is untouched either way.
// The token is sealed under `key`, taken beforehand, or under the key of
// `program` as it is now (SealingKey::for_user, whose sentence it answers);
// the data folder's form opens the server folder first and answers its
// refusal.
Result<void> save_server_info(const ServerFolder& folder, const SealingKey& key, const ServerInfo& info);
Result<void> save_server_info(const std::filesystem::path& data_dir, std::string_view program, const ServerInfo& info);

// The answer form: compact JSON, token in plain text; with a certificate,
// also `certificate` and its fingerprint `certificate_sha256`.
std::string serialize_server_info(const ServerInfo& info);

// The stored form's text (two-space indented, token as given).
std::string stored_server_info_text(const ServerInfo& info);

// Commands: the install log as text fit for the window (display_text with
// its line breaks; "" on any failure, a refused server folder included);
// the record or null. Each opens the server folder.
std::string server_log(const std::filesystem::path& data_dir);
std::string server_info(const std::filesystem::path& data_dir, std::string_view program);

}  // namespace vm
