/*
 * Checks the conversions of a server's certificate between one line of base64, PEM text and DER
 * bytes, and the fingerprint taken from the PEM. A fixed certificate and the fingerprint openssl
 * printed for it anchor the good path, so the code is not measured against itself alone. Damaged
 * input must end in no value or an empty string. The last test stands apart: it takes the host out
 * of an https address.
 */
#include "shared/server_certificate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base64.h"

namespace vm {
namespace {

// A certificate as the installer makes one (openssl req -x509, P-256, an IP
// address in its subject's alternative names) and its fingerprint as
// "openssl x509 -noout -fingerprint -sha256" prints it.
constexpr std::string_view kDerBase64 =
    "MIIBoDCCAUagAwIBAgIUNrRZ/"
    "LKGFkKGpD4njqMgvKPuylwwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJMTI3LjAuMC4xMB4XDTI2MTIxNjE2NDAwMVoXDTI5MDMyMDE2NDAwMVowFDE"
    "SMBAGA1UEAwwJMTI3LjAuMC4xMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE9de+GXKeI1ka+"
    "vMNs67L0rWJxptChLiSmHgvtC9oEdcKOrghptiHIFocUrS1oxakf3PJjF7Ivy8nzRgTEUkoRqN2MHQwHQYDVR0OBBYEFP2Z+2SQnzskVv/"
    "+ZX4ahgUlMU0wMB8GA1UdIwQYMBaAFP2Z+2SQnzskVv/+ZX4ahgUlMU0wMA8GA1UdEQQIMAaHBH8AAAEwDAYDVR0TAQH/"
    "BAIwADATBgNVHSUEDDAKBggrBgEFBQcDATAKBggqhkjOPQQDAgNIADBFAiEA5Vjf1voLZZLToR8XJ3wPCaPX9jrJwWhLzjMEJ39SdGACIBzi8Nz3UL"
    "0hEDHZAu0+TkJo0hBRVU/xQVMT+SkXlV5B";
// Compared as exact text, upper-case hex with colons, so a new certificate above needs a new value
// here.
constexpr std::string_view kFingerprint =
    "C9:24:B4:89:AB:30:94:6E:F2:82:61:E7:EA:19:7C:95:88:96:C8:86:C6:9B:6D:01:CB:46:81:A7:AA:9D:C1:43";

TEST(ServerCertificate, TheInstallersLineBecomesPemWithTheSameBytes) {
  std::optional<std::string> pem = certificate_pem_from_base64(kDerBase64);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----\nMIIBoDCC", 0), 0u);
  EXPECT_TRUE(pem->ends_with("\n-----END CERTIFICATE-----\n"));
  std::size_t longest = 0, start = 0;
  // Each step measures one line without its break, from start to the next newline. The BEGIN and
  // END lines have 27 and 25 characters, so the 64 expected below must come from the base64 body.
  for (std::size_t at = pem->find('\n'); at != std::string::npos; start = at + 1, at = pem->find('\n', start))
    longest = std::max(longest, at - start);
  EXPECT_EQ(longest, 64u);
  EXPECT_EQ(certificate_der(*pem), base64_decode(kDerBase64));
  EXPECT_EQ(certificate_sha256(*pem), kFingerprint);
  // Line breaks of another writer (CRLF, other widths) name the same certificate.
  std::string other = "junk before\r\n-----BEGIN CERTIFICATE-----\r\n";
  // substr clips the last piece to what is left, so a length that 76 does not divide is fine.
  for (std::size_t at = 0; at < kDerBase64.size(); at += 76) other += std::string(kDerBase64.substr(at, 76)) + "\r\n";
  other += "-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(certificate_sha256(other), kFingerprint);
}

TEST(ServerCertificate, WhatIsNotOneCertificateBindsNothing) {
  const std::string der = *base64_decode(kDerBase64);
  // Cutting four characters leaves whole base64 groups, so that line still decodes and fails as
  // DER. The one over the limit really carries the 0x4001 (16385) bytes its length states, so it
  // is not just another cut one.
  const std::string refused[] = {
      "",
      "not base64",
      std::string(kDerBase64.substr(0, kDerBase64.size() - 4)),                          // cut short
      base64_encode(der + "x"),                                                          // bytes after the certificate
      base64_encode("\x31\x03\x02\x01\x00"),                                             // a SET, not a SEQUENCE
      base64_encode("\x30\x80\x00\x00"),                                                 // indefinite length
      base64_encode("\x30\x84\x00\x00\x00\x01\x00"),                                     // a length of four bytes
      base64_encode(std::string("\x30\x83\x00\x40\x01", 5) + std::string(0x4001, 'a')),  // over the limit
      std::string(kDerBase64) + "\n",
  };
  for (const std::string& line : refused) EXPECT_FALSE(certificate_pem_from_base64(line)) << line;
  for (std::string_view pem : {std::string_view(""), std::string_view("-----BEGIN CERTIFICATE-----\nMIIB\n"),
                               std::string_view("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")}) {
    EXPECT_FALSE(certificate_der(pem)) << pem;
    // The fingerprint has no optional form: an empty string says there is none.
    EXPECT_EQ(certificate_sha256(pem), "") << pem;
  }
}

TEST(ServerCertificate, HostOfTheBotsAddress) {
  // Port, path, user and brackets are dropped and the host is lower-cased. Another scheme, no
  // scheme or an unclosed bracket gives an empty host.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://203.0.113.7", "203.0.113.7"},
      {"https://203.0.113.7/", "203.0.113.7"},
      {"https://203.0.113.7:8443/live", "203.0.113.7"},
      {"HTTPS://Bots.Example.COM/x?y#z", "bots.example.com"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"https://user@host.example", "host.example"},
      {"http://203.0.113.7", ""},
      {"203.0.113.7", ""},
      {"", ""},
      {"https://[2001:db8::1", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(https_host(url), host) << url;
}

}  // namespace
}  // namespace vm
