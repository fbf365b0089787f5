// UTF-8 validity and lossy conversion, for text that comes from the
// environment, from files and from paths.
#pragma once

#include <string>
#include <string_view>

namespace vm {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vm
