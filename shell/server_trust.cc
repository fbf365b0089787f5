/*
 * Turns the stored server record into the one certificate and host the window is told to accept,
 * and does nothing when the record is absent or asks for nothing.
 */
#include "shell/server_trust.h"

#include "shared/server_certificate.h"
#include "shell/app_parts.h"

namespace vm {

std::optional<CertificateAcceptance> certificate_acceptance(const ServerInfo& info) {
  // The decoded form serves only as a check; the PEM text itself is handed on.
  if (info.certificate.empty() || !certificate_der(info.certificate)) return std::nullopt;
  std::string host = https_host(info.url);
  if (host.empty()) return std::nullopt;
  return CertificateAcceptance{.host = std::move(host), .pem = info.certificate};
}

void accept_server_certificate(desktop::AppHandle app) {
  const AppState& state = app_state(app);
  std::optional<ServerInfo> info = load_server_info(state.data_dir, state.program);
  if (!info) return;
  if (std::optional<CertificateAcceptance> accepted = certificate_acceptance(*info))
    app.accept_certificate(accepted->host, accepted->pem);
}

}  // namespace vm
