// The runtime-file reader over any bytes: a port reads only from a strict
// JSON object whose "port" is a non-negative integer, as its low 16 bits,
// and the file an engine writes reads back as its port.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "engine/runtime_file.h"
#include "platform/strict_json.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  if (auto port = vm::parse_runtime_port(text)) {
    auto value = vm::parse_strict_json(text);
    FUZZ_CHECK(value && value->is_object() && value->contains("port"));
    auto stored = vm::json_unsigned((*value)["port"]);
    FUZZ_CHECK(stored && static_cast<std::uint16_t>(*stored) == *port);
  }
  FuzzedDataProvider in(data, size);
  const auto port = in.ConsumeIntegral<std::uint16_t>();
  const auto pid = in.ConsumeIntegral<std::uint32_t>();
  const std::string written = "{\"port\": " + std::to_string(port) + ", \"pid\": " + std::to_string(pid) + "}";
  FUZZ_CHECK(vm::parse_runtime_port(written) == port);
  return 0;
}
