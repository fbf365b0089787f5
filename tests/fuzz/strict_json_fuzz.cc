// The strict JSON reader over any bytes: it never crashes, and whatever it
// accepts the library writes back as text that it reads again to an equal
// value (and to the same text).
#include "platform/strict_json.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  auto value = vm::parse_strict_json(text);
  if (!value) return 0;
  // Accepted text is plain JSON: the lenient reader agrees.
  FUZZ_CHECK(vm::Json::accept(text));
  const std::string written = value->dump();
  auto again = vm::parse_strict_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(again->dump() == written);
  if (auto n = vm::json_unsigned(*value)) FUZZ_CHECK(value->is_number_integer() && *value == *n);
  return 0;
}
