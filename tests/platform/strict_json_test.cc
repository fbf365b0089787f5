/*
 * Checks that only a text holding one whole JSON value parses, and that a number reads as unsigned
 * only in plain integer form.
 */
#include <gtest/gtest.h>

#include "platform/strict_json.h"

namespace vm {
namespace {

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpaceOnly) {
  for (const char* ok : {"{}", " \t\r\n{\"a\":1}\n", "[1,2]", "\"x\"", "0"}) EXPECT_TRUE(parse_strict_json(ok)) << ok;
  // A repeated key fails even with equal values inside an array; form feed isn't JSON white space.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} x", "{}{}", "{\"a\":1,\"a\":2}", "[{\"b\":1,\"b\":1}]", "", "   ",
                          "{'a':1}", "{\"a\":1,}", "\f{}", "/*c*/{}"})
    EXPECT_FALSE(parse_strict_json(bad)) << bad;
}

TEST(StrictJson, UnsignedIntegersOnlyWhenWrittenAsIntegers) {
  // Dereferences the parse unchecked, so each text given must be valid JSON.
  auto num = [](const char* text) { return json_unsigned(*parse_strict_json(text)); };
  EXPECT_EQ(num("0"), 0u);
  EXPECT_EQ(num("18446744073709551615"), 18446744073709551615ull);
  // 18446744073709551616 is 2^64, one past the largest accepted above; 8788.0 fails although its
  // value is whole.
  for (const char* bad : {"-1", "1.5", "1e9", "8788.0", "\"123\"", "18446744073709551616", "null", "true"})
    EXPECT_FALSE(num(bad)) << bad;
}

}  // namespace
}  // namespace vm
