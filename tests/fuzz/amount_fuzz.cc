// The starting amount over any bytes: parse_starting_amount answers only
// positive finite amounts, amount_text writes every finite double as plain
// decimal text without an exponent, and the text of a read amount reads
// back as the same amount. Inputs of eight bytes are also taken as a double.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "shared/amount.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void check_text_of(double amount) {
  if (!std::isfinite(amount)) return;
  const std::string text = vm::amount_text(amount);
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(text.find_first_not_of("-0123456789.") == std::string::npos);
  double back = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size());
  FUZZ_CHECK(back == amount);
  if (amount > 0) {
    auto read = vm::parse_starting_amount(text);
    FUZZ_CHECK(read && *read == amount);
    // Blanks and a line feed around it, as an editor may leave them.
    read = vm::parse_starting_amount(" " + text + "\n");
    FUZZ_CHECK(read && *read == amount);
  } else {
    FUZZ_CHECK(!vm::parse_starting_amount(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  if (auto amount = vm::parse_starting_amount(text)) {
    FUZZ_CHECK(std::isfinite(*amount) && *amount > 0);
    check_text_of(*amount);
  }
  if (size == sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    check_text_of(raw);
  }
  return 0;
}
