#include "server/install_output.h"

#include "platform/display_text.h"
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
    outcome.link_lost = true;
  } else if (refused) {
    outcome.error = *refused;
  } else if (outcome.server && ending.exit_zero) {
    // success: no error
  } else if (std::optional<std::string> message = last_error_line(transcript)) {
    outcome.error = *message;
    // The server's time limit ended the installer: it says at which step,
    // and the package manager is never ended with it.
    const std::string ended = "so the server ended it.";
    if (std::optional<std::string> doing = find_key_value_line(transcript, layout::kInterruptedKey);
        doing && !doing->empty() && message->ends_with(ended)) {
      std::string step = *doing;
      if (step[0] >= 'A' && step[0] <= 'Z') step[0] = static_cast<char>(step[0] - 'A' + 'a');
      outcome.error->pop_back();
      *outcome.error += " while " + display_text(step) +
                        (*doing == layout::kInstallingPackages
                             ? "; the package manager was left to finish on its own, so install again in a few "
                               "minutes."
                             : "; install again to finish it.");
    }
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
    if (ending.ssh_failed && !never_logged_in(tail)) {
      // ssh ended by itself after it had logged in: whatever it says, the
      // upload may have arrived and the installer may run on (it does not
      // stop for a link it lost), so the outcome is the server's to tell.
      outcome.error = "The connection to the server was lost during the install.";
      outcome.link_lost = true;
    } else if (std::optional<std::string> known = known_ssh_failure(tail)) {
      outcome.error = *known;
    } else if (trim_space(tail).empty()) {
      outcome.error = ending.exit_zero
                          ? "The installer on the server ended without reporting the bots' address, so nothing was "
                            "set up."
                          : "The installer on the server failed without saying why.";
    } else {
      outcome.error = explain_ssh_error(tail);
    }
  }
  if (refused) {
    outcome.server.reset();
    outcome.address_refused = true;
  }
  return outcome;
}

InstallOutcome parse_install_output(std::string_view transcript, const ServerAddress& address, std::string_view version,
                                    const RemoteEnding& ending) {
  return parse_install_output(transcript, address, version, ending, unix_now());
}

}  // namespace vm
