/*
 * Converts a certificate between one-line Base64, PEM and raw DER, and derives its fingerprint
 * from the DER. Both directions pass the same outer check, which looks at the leading tag and
 * length only and does not parse the certificate's contents. The separate host helper cuts an
 * https address down to its bare host.
 */
#include "shared/server_certificate.h"

#include <sodium.h>

#include <cctype>

#include "platform/base64.h"

namespace vm {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// One DER SEQUENCE whose length (definite form) covers the bytes exactly.
bool is_one_sequence(std::string_view der) {
  if (der.size() < 2 || der.size() > kCertificateLimit || static_cast<unsigned char>(der[0]) != 0x30) return false;
  const auto first = static_cast<unsigned char>(der[1]);
  std::size_t header = 2, length = first;
  // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01 0A,
  // count is 2, length is 266 and header is 4, so der must hold 270 bytes.
  if (first & 0x80) {
    const std::size_t count = first & 0x7f;
    // A count of 0 is the indefinite form. Three length bytes already reach far beyond
    // kCertificateLimit, and the size test keeps the loop below inside der.
    if (count == 0 || count > 3 || der.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  return header + length == der.size();
}

}  // namespace

std::optional<std::string> certificate_pem_from_base64(std::string_view base64_der) {
  std::optional<std::string> der = base64_decode(base64_der);
  if (!der || !is_one_sequence(*der)) return std::nullopt;
  const std::string body = base64_encode(*der);
  std::string pem = std::string(kBegin) + "\n";
  // PEM lines hold 64 characters; a body of 100 gives lines of 64 and 36.
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + std::string(kEnd) + "\n";
}

std::optional<std::string> certificate_der(std::string_view pem) {
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body = begin + kBegin.size();
  const std::size_t end = pem.find(kEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text;
  for (char c : pem.substr(body, end - body))
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  std::optional<std::string> der = base64_decode(text);
  if (!der || !is_one_sequence(*der)) return std::nullopt;
  return der;
}

std::string certificate_sha256(std::string_view pem) {
  std::optional<std::string> der = certificate_der(pem);
  if (!der) return "";
  // sodium_init answers 1 when it was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return "";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(der->data()), der->size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : digest) {
    if (!out.empty()) out += ':';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return "";
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return "";
  std::string_view rest = url.substr(kScheme.size());
  // Cut before looking for "@" or ":", so those characters in a path or query cannot be taken for
  // part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // A bracketed IPv6 host has colons of its own, so the closing bracket ends it: "[::1]:8443"
    // gives "::1".
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    rest = rest.substr(1, close - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host;
  for (char c : rest) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace vm
