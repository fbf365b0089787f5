#include "shared/amount.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/result.h"
#include "platform/text.h"
#include "shared/account_names.h"

namespace vm {

std::string amount_text(double amount) {
  if (!std::isfinite(amount)) return amount > 0 ? "inf" : amount < 0 ? "-inf" : "NaN";
  // The shortest round-trip digits, in scientific form: the plain form
  // would print a large whole number's exact binary value
  // (123456789012345683968) rather than its shortest digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::scientific);
  if (ec != std::errc()) invariant_failed();  // 64 bytes always hold a double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  if (e == std::string_view::npos) invariant_failed();

  // "d.ddde±x": spell out the exponent as zeros around the digits.
  std::string sign;
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits;
  int point = 0;  // digits before the decimal point
  bool seen_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
      continue;
    }
    digits += c;
    if (!seen_point) ++point;
  }
  point += exponent;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

std::optional<double> parse_starting_amount(std::string_view text) {
  text = trim_space(text);
  // from_chars takes a '-' but not a '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Out of range: too large is infinite and too small is zero; neither counts.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

std::optional<double> starting_amount(const std::filesystem::path& data_dir) {
  auto text = read_utf8_file(data_dir / kStartingAmountFile, kRecordFileLimit);
  if (!text) return std::nullopt;
  return parse_starting_amount(*text);
}

Result<void> write_starting_amount(const std::filesystem::path& data_dir, double amount) {
  const auto path = data_dir / kStartingAmountFile;
  auto temporary = path;
  temporary += ".tmp";
  if (auto failure = write_file_atomically(path, amount_text(amount), {.temporary = temporary, .permissions = 0600}))
    return fail(failure->os_text);
  return {};
}

}  // namespace vm
