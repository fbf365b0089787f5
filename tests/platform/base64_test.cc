/*
 * Pins down base64_decode as a strict reader, with known texts, refused texts and a round trip
 * through base64_encode.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Base64, StrictPaddedAlphabetOnly) {
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/8=", "\xfb\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  // "QR==" has the right length and letters, but R is 17, so the four bits left over after the one
  // byte are 0001 and not zero.
  for (std::string_view bad : {
           "QQ",
           "QR==",
           "QQ=",
           "Q===",
           "QUJD\n",
           " QUJD",
           "QU JD",
           "QUJD====",
           "untr\xfe\xff\xff\xff",  // bytes outside the alphabet that libsodium reads as letters
           "QUJ\xff",
       })
    EXPECT_FALSE(base64_decode(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace vm
