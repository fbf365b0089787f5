// The window's trust in the server the bots run on. A server known by its
// bare address serves a certificate its installer made, which no public
// authority vouches for; the installer reported it over the SSH connection
// whose host key the user accepted, and the record keeps it. The window
// then accepts that one certificate from that one host, and nothing else
// the system's store would refuse. A record without a certificate (a name,
// certified by a public authority) asks for nothing.
//
// Called at start and after every install (a failed install may have
// stored a record too). A forgotten or moved-back server is simply not
// accepted again at the next start: the web view cannot take one back.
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
