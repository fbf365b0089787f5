// The two contents that the crash-safety test's writer alternates between
// for each file the shell writes. Sizes differ a lot, so a cut-off write
// cannot pass for either.
#pragma once

#include <string>

#include "shared/server_record.h"

namespace vm::testing {

inline ServerInfo server_record_variant(unsigned i) {
  if (i % 2 == 0)
    return {.host = "203.0.113.7",
            .url = "https://203.0.113.7",
            .token = "short-token",
            .version = "0.1.11",
            .installed_at = 1765000000,
            .https_ok = true,
            .certificate = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"};
  return {.host = "deploy@" + std::string(3000, 'h') + ".example.org:2222",
          .url = "https://" + std::string(3000, 'h') + ".example.org",
          .token = std::string(20000, 't'),
          .version = "0.1.12",
          .installed_at = 1766000000,
          .https_ok = false,
          .certificate = ""};
}

inline double amount_variant(unsigned i) { return i % 2 == 0 ? 250 : 1e300; }

}  // namespace vm::testing
