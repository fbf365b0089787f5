// Standard Base64 (RFC 4648, padded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm {

std::string base64_encode(std::string_view bytes);

// The bytes, or none when the text is not strict padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vm
