// The window's trust in the server the bots run on. A server known by its
// bare address serves a certificate its installer made, which no public
// authority vouches for; the installer reported it over the SSH connection
// whose host key the user accepted, and the record keeps it. The window
// then accepts that one certificate from that one host, and nothing else
// the system's store would refuse. A record without a certificate (a name,
// certified by a public authority) asks for nothing.
//
// Called at start and after every install (a failed install may have
// stored a record too). WebKitGTK 4.1 gives no way to take an acceptance
// back, nor to judge a connection's certificate by itself (its TLS-errors
// signal covers page loads, not the page's own requests): after a move back
// or a forget, and after a re-install that made another certificate, the
// certificate accepted before stays accepted for its host until the window
// closes, beside the new one; only the next start accepts nothing but what
// the record then holds. Presenting it takes the key the installer made on
// the server and replaced there, and the page addresses no server it left.
// Any thread.
#pragma once

#include <optional>
#include <string>

#include "desktop/app.h"
#include "shared/server_record.h"

namespace vm {

struct CertificateAcceptance {
  std::string host;  // as the record's url names it, lower case
  std::string pem;
  friend bool operator==(const CertificateAcceptance&, const CertificateAcceptance&) = default;
};

// What the record asks the window to accept; none without a certificate
// that is one, or without an https address with a host.
std::optional<CertificateAcceptance> certificate_acceptance(const ServerInfo& info);

// Reads the stored record and has the window accept its certificate.
void accept_server_certificate(desktop::AppHandle app);

}  // namespace vm
