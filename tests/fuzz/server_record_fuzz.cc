// The server.json reader over any bytes, and the writer's text read back.
// A record reads only with all six members of their types; the input is
// also cut into the six fields of a record, and the stored text of any
// record with text fields in UTF-8 reads back equal.
#include <fuzzer/FuzzedDataProvider.h>

#include "platform/strict_json.h"
#include "platform/utf8.h"
#include "shared/server_record.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  if (auto info = vm::parse_stored_server_info(text)) {
    FUZZ_CHECK(vm::parse_strict_json(text).has_value());
    // What reads writes back to a text that reads the same.
    auto again = vm::parse_stored_server_info(vm::stored_server_info_text(*info));
    FUZZ_CHECK(again && *again == *info);
    FUZZ_CHECK(vm::parse_strict_json(vm::serialize_server_info(*info)).has_value());
  }

  FuzzedDataProvider in(data, size);
  vm::ServerInfo info{
      .host = vm::to_utf8_lossy(in.ConsumeRandomLengthString(64)),
      .url = vm::to_utf8_lossy(in.ConsumeRandomLengthString(64)),
      .token = vm::to_utf8_lossy(in.ConsumeRandomLengthString(64)),
      .version = vm::to_utf8_lossy(in.ConsumeRandomLengthString(16)),
      .installed_at = in.ConsumeIntegral<std::uint64_t>(),
      .https_ok = in.ConsumeBool(),
  };
  auto back = vm::parse_stored_server_info(vm::stored_server_info_text(info));
  FUZZ_CHECK(back && *back == info);
  auto answer = vm::parse_strict_json(vm::serialize_server_info(info));
  FUZZ_CHECK(answer && answer->is_object() && (*answer)["token"] == info.token);
  return 0;
}
