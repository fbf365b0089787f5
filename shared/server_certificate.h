// The certificate a server's HTTPS front serves when the installer made it
// itself: a server known by its bare address gets no certificate from a
// public authority, so the installer makes one, keeps it, and reports it
// over the SSH connection whose host key the user accepted. The desktop then
// accepts exactly that certificate for exactly that host (ServerInfo's
// `certificate`). These helpers move it between the installer's one-line
// form, the PEM text the record keeps and the fingerprint a person compares.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The most DER bytes a reported certificate may have.
inline constexpr std::size_t kCertificateLimit = 16u << 10;

// PEM text of the certificate in the installer's form (standard Base64 of
// its DER bytes on one line); none unless that is one DER SEQUENCE of at
// most kCertificateLimit bytes.
std::optional<std::string> certificate_pem_from_base64(std::string_view base64_der);

// The DER bytes of the first CERTIFICATE block of PEM text; none when there
// is no such block or it is not one DER SEQUENCE.
std::optional<std::string> certificate_der(std::string_view pem);

// The SHA-256 fingerprint of the certificate as browsers show it: 32
// upper-case hexadecimal pairs joined by ":"; "" when `pem` holds none.
std::string certificate_sha256(std::string_view pem);

// The host part of an "https://" address, in lower case, without port,
// path or brackets; "" for anything else.
std::string https_host(std::string_view url);

}  // namespace vm
