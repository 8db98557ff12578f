#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace dravon::utf8 {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"chinese", "请求成功", true},
      {"emoji", "\xF0\x9F\x98\x80", true},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above max", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE4\xBD", false},
      {"lone continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.text), c.valid);
  }
}

TEST(Utf8, CountingAndCutting) {
  EXPECT_EQ(count_chars("a请b"), 3u);
  EXPECT_EQ(truncate_chars("a请b", 2), "a请");
  EXPECT_EQ(truncate_bytes("a请b", 3), "a");  // never splits a character
  EXPECT_EQ(truncate_bytes("a请b", 4), "a请");
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("abcd", 3), "abc\u2026");
}

TEST(Utf8, WhiteSpaceListIsExact) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Not White_Space even though some libraries treat them as such.
  for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\x1C', U'\u200D'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trim("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  const auto words = split_white_space("  a\u3000\u3000b\nc ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "b");
}

TEST(Utf8, AsciiCaseOnlyTouchesAsciiLetters) {
  EXPECT_EQ(ascii_lower("Bearer ÄÖ"), "bearer ÄÖ");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("K", "\u212A"));
}

TEST(Utf8, IcuProperties) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'请'));
  EXPECT_FALSE(is_printable(U'\u00A0'));  // Zs other than space
  EXPECT_FALSE(is_printable(U'\u200B'));  // Cf
  EXPECT_FALSE(is_printable(U'\n'));
  EXPECT_FALSE(is_printable(U'\uE000'));  // Co
  EXPECT_TRUE(is_grapheme_extend(U'\u0301'));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
}

}  // namespace
}  // namespace dravon::utf8
