#include "server/install_output.h"

#include "platform/text.h"
#include "server/server_layout.h"
#include "server/ssh_transport.h"
#include "shared/server_certificate.h"

namespace vm {

namespace layout = server_layout;

bool carries_token(std::string_view line) {
  const std::string token_line = std::string(layout::kTokenKey) + "=";
  return line.find(token_line) != std::string_view::npos;
}

std::optional<std::string> find_key_value_line(std::string_view text, std::string_view key) {
  std::vector<std::string_view> lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (starts_with(*it, key) && it->size() > key.size() && (*it)[key.size()] == '=')
      return std::string(trim_space(it->substr(key.size() + 1)));
  }
  return std::nullopt;
}

InstallOutcome parse_install_output(std::string_view transcript, const ServerAddress& address, std::string_view version,
                                    const RemoteEnding& ending, uint64_t installed_at) {
  InstallOutcome outcome;
  outcome.services_stopped = transcript.find(layout::kServicesStopped) != std::string_view::npos;
  outcome.services_started =
      !outcome.services_stopped && transcript.find(layout::kServicesStarted) != std::string_view::npos;

  std::optional<std::string> refused;  // the reported address, when it may not be the record's
  std::optional<std::string> url = find_key_value_line(transcript, layout::kUrlKey);
  std::optional<std::string> token = find_key_value_line(transcript, layout::kTokenKey);
  if (url && token && !token->empty()) {
    outcome.server = ServerInfo{
        .host = address.typed,
        .url = *url,
        .token = *token,
        .version = std::string(version),
        .installed_at = installed_at,
        .https_ok = find_key_value_line(transcript, layout::kHttpsKey) == std::optional<std::string>("1"),
    };
    // The page sends the token to the url and the window trusts the
    // certificate for its host: an installer (or a hostile program on the
    // login's PATH) that names another place gets no record at all.
    if (Result<void> usable = check_bots_url(outcome.server->url, address.host); !usable) refused = usable.error();
    // A line that is not one certificate binds nothing: the window then
    // refuses the server's certificate as it refuses any it doesn't know.
    if (std::optional<std::string> line = find_key_value_line(transcript, layout::kCertificateKey))
      outcome.server->certificate = certificate_pem_from_base64(*line).value_or("");
  }

  if (ending.os_error) {
    outcome.error = ssh_not_started_message(*ending.os_error);
  } else if (ending.too_slow) {
    outcome.error = *ending.too_slow;
  } else if (refused) {
    outcome.error = *refused;
  } else if (outcome.server && ending.exit_zero) {
    // success: no error
  } else if (std::optional<std::string> message = last_error_line(transcript)) {
    outcome.error = *message;
  } else {
    // The token line is left out, so the token can never become part of an
    // error text that the screen shows.
    std::vector<std::string_view> lines;
    for (std::string_view line : split_lines(transcript))
      if (!carries_token(line)) lines.push_back(line);
    size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
    std::string tail;
    for (size_t i = first; i < lines.size(); ++i) {
      if (i > first) tail += '\n';
      tail += lines[i];
    }
    if (std::optional<std::string> known = known_ssh_failure(tail)) {
      outcome.error = *known;
    } else if (ending.ssh_failed) {
      // The installer's progress lines are no reason; the connection went.
      outcome.error =
          "The connection to the server was lost during the install, and the server may have completed it all the "
          "same.";
    } else if (trim_space(tail).empty()) {
      outcome.error = ending.exit_zero
                          ? "The installer on the server ended without reporting the bots' address, so nothing was "
                            "set up."
                          : "The installer on the server failed without saying why.";
    } else {
      outcome.error = explain_ssh_error(tail);
    }
  }
  if (refused) outcome.server.reset();
  return outcome;
}

InstallOutcome parse_install_output(std::string_view transcript, const ServerAddress& address, std::string_view version,
                                    const RemoteEnding& ending) {
  return parse_install_output(transcript, address, version, ending, unix_now());
}

}  // namespace vm
