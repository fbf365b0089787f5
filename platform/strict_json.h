// A strict JSON reader for the files this program and the engines keep:
// exactly one value, JSON white space around it, no byte-order mark, no
// trailing text, and no object with the same member twice.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm {

using Json = nlohmann::json;

// The value, or none when the text breaks any rule above. Integers written
// without fraction or exponent are integer values (unsigned when they are not
// negative); everything else numeric is a float value.
std::optional<Json> parse_strict_json(std::string_view text);

// The value when it is a JSON integer from 0 to 2^64-1 written as an integer.
std::optional<std::uint64_t> json_unsigned(const Json& value);

}  // namespace vm
