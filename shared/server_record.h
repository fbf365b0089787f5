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

// The folder, created with its parents when missing and kept for this user
// only (a failure is ignored). A link at the folder's name is left as it is.
std::filesystem::path server_dir(const std::filesystem::path& data_dir);
// A link at the server folder's name is refused as a link at a file's name
// is: nothing is read, written, made or chmod'ed through it. Answers one
// sentence for such a folder; every user of the folder asks first (the
// record and the log then read as none, writes and ssh fail with it).
Result<void> check_server_dir(const std::filesystem::path& data_dir);
std::filesystem::path ssh_key_path(const std::filesystem::path& data_dir);
std::filesystem::path install_log_path(const std::filesystem::path& data_dir);
// The most of the install log that is read back (the screen and the
// install's transcript); a longer log reads as empty.
inline constexpr std::size_t kInstallLogLimit = 16u << 20;
std::filesystem::path server_json_path(const std::filesystem::path& data_dir);

// Whole seconds since 1970-01-01 UTC; 0 on a clock set before then.
std::uint64_t unix_now();

// The record in server.json, token unsealed; none on any fault. A token
// sealed by this program that does not open here reads as "" (no token).
std::optional<ServerInfo> load_server_info(const std::filesystem::path& data_dir, std::string_view program);

// The same for the question whether this computer may run its own bots: a
// refused server folder answers check_server_dir's sentence, never "no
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

// Writes server.tmp, then renames it over server.json. On failure answers
// "couldn't write <tmp>: <os text>" (creating the file) or the OS text alone
// (writing, renaming); the earlier server.json is untouched either way.
// The token is sealed under `key`, taken beforehand, or under the key of
// `program` as it is now (SealingKey::for_user, whose sentence it answers).
Result<void> save_server_info(const std::filesystem::path& data_dir, const SealingKey& key, const ServerInfo& info);
Result<void> save_server_info(const std::filesystem::path& data_dir, std::string_view program, const ServerInfo& info);

// The answer form: compact JSON, token in plain text; with a certificate,
// also `certificate` and its fingerprint `certificate_sha256`.
std::string serialize_server_info(const ServerInfo& info);

// The stored form's text (two-space indented, token as given).
std::string stored_server_info_text(const ServerInfo& info);

// Commands: the install log as text fit for the window (display_text with
// its line breaks; "" on any failure); the record or null.
std::string server_log(const std::filesystem::path& data_dir);
std::string server_info(const std::filesystem::path& data_dir, std::string_view program);

}  // namespace vm
