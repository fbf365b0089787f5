// What a server install learns from the installer's transcript: the bots'
// address and token, whether it started or stopped the server's bot
// services, and the failure to report. Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_layout.h"
#include "shared/server_address.h"
#include "shared/server_record.h"

namespace vm {

struct InstallOutcome {
  std::optional<ServerInfo> server;  // a usable address (check_bots_url) and a non-empty token were reported
  std::optional<std::string> error;  // absent only with `server` and exit code 0
  bool services_started = false;     // "..._STARTED" seen and "..._STOPPED" not
  bool services_stopped = false;     // "..._STOPPED" seen
  // The installer's outcome never came back: the connection was lost, or
  // this app's time limit passed, while the server may still have done it.
  bool link_lost = false;
  // A record was reported with an address check_bots_url refused.
  bool address_refused = false;
};

// How the remote command ended: the OS text of a failed start or wait, the
// sentence for a command that passed its time limit, or whether ssh exited
// with code 0.
struct RemoteEnding {
  std::optional<std::string> os_error;
  bool exit_zero = false;
  std::optional<std::string> too_slow = std::nullopt;
  // ssh ended with its own failure status (kSshFailed): during an install,
  // the connection was lost, as when its keep-alives end a frozen session.
  bool ssh_failed = false;
};

// Every "<key>=<value>" line parse_install_output reads, the last of each
// counting: the bots' address, their token, whether HTTPS works and the
// certificate. What an install keeps of its transcript holds each of them.
inline constexpr std::array<std::string_view, 4> kInstallResultKeys = {
    server_layout::kUrlKey, server_layout::kTokenKey, server_layout::kHttpsKey, server_layout::kCertificateKey};

// Whether a line holds the installer's token line ("<token key>=") anywhere:
// such a line stays in memory only, never in a log or an error text.
// Matching anywhere in the line also catches a token line that a progress
// bar's carriage returns glued to other output.
bool carries_token(std::string_view line);

// The rest of the last line that begins with `key` and "=", trimmed.
std::optional<std::string> find_key_value_line(std::string_view text, std::string_view key);

// Reads the transcript: the installer's own output, none of this app's
// progress lines. The record's host is the address as typed. A reported
// address that check_bots_url refuses for the address's host gives no
// record, whatever else was reported, and
// its sentence is the error (after a failure to run ssh or a passed time
// limit). The record carries the reported certificate (the
// last certificate line) when it is one, as PEM text. `installed_at` is the time stamped into the record.
InstallOutcome parse_install_output(std::string_view transcript, const ServerAddress& address, std::string_view version,
                                    const RemoteEnding& ending, uint64_t installed_at);

// As above, stamped with the current time.
InstallOutcome parse_install_output(std::string_view transcript, const ServerAddress& address, std::string_view version,
                                    const RemoteEnding& ending);

}  // namespace vm
