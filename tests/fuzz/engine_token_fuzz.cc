// The engine-token reader over any bytes: a token is never empty, is valid
// UTF-8 and has no blank or line break at either end; a token file as an
// engine writes it (the token, perhaps a line feed) reads back as the token.
#include "platform/text.h"
#include "platform/utf8.h"
#include "shell/endpoints.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vm::fuzz::as_text(data, size);
  auto token = vm::parse_engine_token(bytes);
  if (!token) return 0;
  FUZZ_CHECK(!token->empty());
  FUZZ_CHECK(vm::is_valid_utf8(*token));
  FUZZ_CHECK(vm::trim_space(*token) == *token);
  FUZZ_CHECK(bytes.find(*token) != std::string_view::npos);
  for (const std::string& file : {*token, *token + "\n", *token + "\r\n", "  " + *token + "\t"})
    FUZZ_CHECK(vm::parse_engine_token(file) == token);
  return 0;
}
