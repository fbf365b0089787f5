// The legal-acceptance reader over any bytes: a record reads only from one
// strict JSON object, its members only with their own types, and what the
// writer records for any time reads back as that time and the current
// version, so it counts.
#include <cstring>

#include "platform/strict_json.h"
#include "shared/legal.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  if (auto record = vm::parse_legal_record(text)) {
    auto value = vm::parse_strict_json(text);
    FUZZ_CHECK(value && value->is_object());
    if (record->accepted_version) FUZZ_CHECK((*value)["accepted_version"] == *record->accepted_version);
    if (record->accepted_at) FUZZ_CHECK((*value)["accepted_at"] == *record->accepted_at);
  }

  std::uint64_t at = 0;
  std::memcpy(&at, data, std::min(size, sizeof at));
  const std::string written = vm::legal_acceptance_text(at);
  auto back = vm::parse_legal_record(written);
  FUZZ_CHECK(back && back->accepted_at == at && back->accepted_version == vm::LEGAL_VERSION);
  FUZZ_CHECK(written.back() == '}');
  return 0;
}
