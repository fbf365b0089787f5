#include "shared/server_record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/atomic_write.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "shared/server_address.h"
#include "shared/server_certificate.h"

namespace vm {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered to_json(const ServerInfo& info, const std::string& token) {
  Ordered j = Ordered::object();
  j["host"] = info.host;
  j["url"] = info.url;
  j["token"] = token;
  j["version"] = info.version;
  j["installed_at"] = info.installed_at;
  j["https_ok"] = info.https_ok;
  if (!info.certificate.empty()) j["certificate"] = info.certificate;
  return j;
}

// A token sealed here that no longer opens (the key file is gone, damaged
// or another user's) is no token: sending the sealed text as the bearer
// would only fail at the server. Anything else unsealed is the plain token.
std::string unprotect_token(std::string_view program, const std::string& stored) {
  if (auto sealed = base64_decode(stored)) {
    if (auto plain = unprotect_for_user(program, *sealed)) return *plain;
    if (looks_sealed(*sealed)) return "";
  }
  return stored;
}

std::optional<ServerInfo> from_fields(const Json* fields[6]) {
  for (int i = 0; i < 4; ++i)
    if (!fields[i]->is_string()) return std::nullopt;
  auto installed = json_unsigned(*fields[4]);
  if (!installed || !fields[5]->is_boolean()) return std::nullopt;
  ServerInfo info;
  info.host = fields[0]->get<std::string>();
  info.url = fields[1]->get<std::string>();
  info.token = fields[2]->get<std::string>();
  info.version = fields[3]->get<std::string>();
  info.installed_at = *installed;
  info.https_ok = fields[5]->get<bool>();
  return info;
}

}  // namespace

Result<ServerFolder> open_server_folder(const std::filesystem::path& data_dir) {
  auto dir = data_dir / "server";
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec)))
    return fail(dir.string() + " is a link; this app keeps its server files only in a real folder.");
  // The key, the install log and, during an install, the upload with the
  // exchange credentials: the user's alone.
  create_private_dir(dir);
  return ServerFolder(std::move(dir));
}

std::filesystem::path ssh_key_path(const ServerFolder& folder) { return folder.path() / "id_ed25519"; }
std::filesystem::path known_hosts_path(const ServerFolder& folder) { return folder.path() / "known_hosts"; }
std::filesystem::path install_log_path(const ServerFolder& folder) { return folder.path() / "install.log"; }
std::filesystem::path server_json_path(const ServerFolder& folder) { return folder.path() / "server.json"; }

std::uint64_t unix_now() { return unix_seconds_now(); }

std::optional<ServerInfo> parse_stored_server_info(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  static const char* kNames[6] = {"host", "url", "token", "version", "installed_at", "https_ok"};
  const Json* fields[6] = {};
  if (value->is_object()) {
    // Members in any order; the strict reader already refused repeated names.
    for (int i = 0; i < 6; ++i) {
      auto it = value->find(kNames[i]);
      if (it == value->end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else if (value->is_array() && value->size() == 6) {
    for (int i = 0; i < 6; ++i) fields[i] = &(*value)[i];
  } else {
    return std::nullopt;
  }
  std::optional<ServerInfo> info = from_fields(fields);
  if (info && value->is_object()) {
    auto certificate = value->find("certificate");
    if (certificate != value->end() && certificate->is_string()) info->certificate = certificate->get<std::string>();
  }
  return info;
}

std::optional<ServerInfo> load_server_info(const ServerFolder& folder, std::string_view program) {
  auto text = read_utf8_file(server_json_path(folder), kRecordFileLimit);
  if (!text) return std::nullopt;
  auto info = parse_stored_server_info(*text);
  // Checked as the install checked it before storing it: a url elsewhere
  // would have the page send the bots' token there.
  if (!info || !check_record_url(*info)) return std::nullopt;
  info->token = unprotect_token(program, info->token);
  return info;
}

std::optional<ServerInfo> load_server_info(const std::filesystem::path& data_dir, std::string_view program) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return std::nullopt;
  return load_server_info(*folder, program);
}

Result<std::optional<ServerInfo>> read_server_record(const std::filesystem::path& data_dir, std::string_view program) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return std::move(folder).take_error();
  return load_server_info(*folder, program);
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The bots' address as a record's url may have it: "https://" (letter case
// aside), a host (everything up to a ":" or "/", in lower case), an
// optional ":" and port from 1 to 65535 in at most six digits, and nothing
// after it but "/". None for any other text.
struct BotsOrigin {
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<BotsOrigin> parse_bots_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (ascii_lower(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t host_end = std::min(rest.find_first_of(":/"), rest.size());
  BotsOrigin origin{.host = ascii_lower(rest.substr(0, host_end)), .port = std::nullopt};
  rest.remove_prefix(host_end);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    unsigned long port = 0;
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9')
      port = port * 10 + static_cast<unsigned long>(rest[digits++] - '0');
    if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(port);
    rest.remove_prefix(digits);
  }
  if (rest.find_first_not_of('/') != std::string_view::npos) return std::nullopt;
  return origin;
}

}  // namespace

Result<void> check_bots_url(std::string_view url, std::string_view host) {
  // Both sides parsed: the reported url into its host, the typed address
  // (by the caller) into its own; only the two hosts are compared.
  const std::optional<BotsOrigin> origin = parse_bots_url(url);
  if (!host.empty() && origin && origin->host == ascii_lower(host)) return {};
  if (url.empty()) return fail("The server reported no address for the bots, so this app stored nothing.");
  // The server's words, shown only as far as a sentence needs them.
  constexpr std::size_t kShown = 120;
  std::string shown = display_text(url.substr(0, kShown));
  if (url.size() > kShown) shown += "\u2026";
  return fail("The server reported the bots' address as \"" + shown + "\", not an https address at " +
              std::string(host) + ", so this app stored nothing.");
}

std::string stored_server_info_text(const ServerInfo& info) {
  return to_json(info, info.token).dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Result<void> save_server_info(const std::filesystem::path& data_dir, std::string_view program, const ServerInfo& info) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return std::move(folder).take_error();
  Result<SealingKey> key = SealingKey::for_user(program);
  if (!key) return std::move(key).take_error();
  return save_server_info(*folder, *key, info);
}

Result<void> save_server_info(const ServerFolder& folder, const SealingKey& key, const ServerInfo& info) {
  ServerInfo stored = info;
  stored.token = base64_encode(key.seal(info.token));
  const std::string text = stored_server_info_text(stored);

  const auto final_path = server_json_path(folder);
  auto tmp_path = final_path;
  tmp_path.replace_extension("tmp");
  auto failed = write_file_atomically(final_path, text, {.temporary = tmp_path});
  if (!failed) return {};
  if (failed->step == AtomicStep::Create) return fail("couldn't write " + tmp_path.string() + ": " + failed->os_text);
  return fail(failed->os_text);
}

std::string serialize_server_info(const ServerInfo& info) {
  Ordered j = to_json(info, info.token);
  if (!info.certificate.empty()) j["certificate_sha256"] = certificate_sha256(info.certificate);
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string server_log(const std::filesystem::path& data_dir) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return "";
  return display_text(read_utf8_file(install_log_path(*folder), kInstallLogLimit).value_or(""), LineBreaks::Keep);
}

std::string server_info(const std::filesystem::path& data_dir, std::string_view program) {
  auto info = load_server_info(data_dir, program);
  return info ? serialize_server_info(*info) : "null";
}

Result<void> check_record_url(const ServerInfo& info) {
  const Result<ServerAddress> address = parse_server_address(info.host);
  return check_bots_url(info.url, address ? address->host : std::string(trim_space(info.host)));
}

}  // namespace vm
