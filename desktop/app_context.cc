/*
 * Derives the names the framework uses from the product name and reads version texts strictly.
 * Both work on plain ASCII, without the locale.
 */
#include "desktop/app_context.h"

#include <charconv>

namespace desktop {

namespace {

// Only ASCII letters change; digits, punctuation and the bytes of multi-byte UTF-8 characters pass
// through. "Demo-2" becomes "DEMO-2" or "demo-2".
std::string with_case(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string ProductNames::origin() const { return program + "://" + std::string(kPageHost); }

std::string ProductNames::bridge_global() const { return "__" + with_case(program, true) + "__"; }

ProductNames product_names(std::string_view product_name) {
  return {.name = std::string(product_name), .program = with_case(std::string(product_name), false)};
}

ProductNames product_names(const ShellConfig& config) { return product_names(config.product_name); }

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    // A lone 0 is fine, as in "0.1.0", but "01.2.3" is refused.
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // leading zero
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // The first character is a digit, so what fails here is a number beyond 64 bits.
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

}  // namespace desktop
