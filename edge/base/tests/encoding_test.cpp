/*
 * Checks the Base64 and hex codecs, with most of the weight on what decoding must refuse. Refusal
 * is an empty optional, which stays distinct from the empty string that empty input decodes to.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"

namespace dravon {
namespace {

using base64::Alphabet;
using base64::Padding;

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  // The bits of FB FF split into 62, 63 and 60, the last filled up with two zero bits: "+/8", or
  // "-_8" in the URL-safe alphabet.
  EXPECT_EQ(base64::encode("\xfb\xff", Alphabet::kStandard), "+/8=");
  EXPECT_EQ(base64::encode("\xfb\xff", Alphabet::kUrlSafe, Padding::kForbidden), "-_8");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* name;
    std::string text;
    Alphabet alphabet;
    Padding padding;
    std::optional<std::string> expected;
  };
  // A final character may carry unused bits, and they must be zero. In "Zh==" the h is 33
  // (100001), whose low four bits are not all zero, while g is 32 (100000). Likewise 9 is 61 in
  // "Zm9", where 8 is 60. A lone "Z" holds 6 bits, too few for a byte.
  const Case cases[] = {
      {"padded", "Zm8=", Alphabet::kStandard, Padding::kRequired, "fo"},
      {"missing padding", "Zm8", Alphabet::kStandard, Padding::kRequired, std::nullopt},
      {"unpadded allowed", "Zm8", Alphabet::kUrlSafe, Padding::kForbidden, "fo"},
      {"padding forbidden", "Zm8=", Alphabet::kUrlSafe, Padding::kForbidden, std::nullopt},
      {"optional either", "Zg", Alphabet::kUrlSafe, Padding::kOptional, "f"},
      {"optional padded", "Zg==", Alphabet::kUrlSafe, Padding::kOptional, "f"},
      {"partial padding", "Zg=", Alphabet::kUrlSafe, Padding::kOptional, std::nullopt},
      {"non-canonical trailing bits", "Zh==", Alphabet::kStandard, Padding::kRequired,
       std::nullopt},
      {"non-canonical unpadded", "Zm9", Alphabet::kUrlSafe, Padding::kForbidden, std::nullopt},
      {"wrong alphabet", "-_8=", Alphabet::kStandard, Padding::kRequired, std::nullopt},
      {"url alphabet", "-_8", Alphabet::kUrlSafe, Padding::kForbidden, "\xfb\xff"},
      {"whitespace", "Zm9v ", Alphabet::kStandard, Padding::kRequired, std::nullopt},
      {"single char", "Z", Alphabet::kUrlSafe, Padding::kForbidden, std::nullopt},
      {"padding in middle", "Zg==Zg==", Alphabet::kStandard, Padding::kRequired, std::nullopt},
      {"empty", "", Alphabet::kStandard, Padding::kRequired, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64::decode(c.text, c.alphabet, c.padding), c.expected);
  }
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hex::encode("\x01\xab\xff"), "01abff");
  // Decoding takes either case, while encode writes lower case.
  EXPECT_EQ(hex::decode("01ABff"), std::optional<std::string>("\x01\xab\xff"));
  // An odd number of digits leaves half a byte, so it is refused.
  EXPECT_EQ(hex::decode("0"), std::nullopt);
  EXPECT_EQ(hex::decode("zz"), std::nullopt);
  EXPECT_TRUE(hex::is_lower_sha256(std::string(64, 'a')));
  EXPECT_FALSE(hex::is_lower_sha256(std::string(64, 'A')));
  EXPECT_FALSE(hex::is_lower_sha256(std::string(63, 'a')));
  // is_sha256 accepts capitals where is_lower_sha256 does not; both require 64 digits.
  EXPECT_TRUE(hex::is_sha256(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(hex::is_sha256(std::string(63, 'f') + "g"));
  EXPECT_FALSE(hex::is_sha256(std::string(65, 'a')));
  EXPECT_TRUE(hex::is_lower("0123456789abcdef"));
  // Empty text holds no character that breaks the rule, and is_lower sets no length.
  EXPECT_TRUE(hex::is_lower(""));
  EXPECT_FALSE(hex::is_lower("0123456789abcdeF"));
  EXPECT_FALSE(hex::is_lower("g"));
}

}  // namespace
}  // namespace dravon
