#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Utf8, TrimReadsBrokenAndWideCharactersAtTheEndsAsAForwardReadingDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"wide blanks both sides", "\u3000\u2028a\u00A0b\u205F\u3000", "a\u00A0b"},
      {"stray continuation bytes are content", "\x80 a \xA0", "\x80 a \xA0"},
      {"a cut sequence at the end is content", " a\xE3\x80", "a\xE3\x80"},
      {"a cut blank at the start is content", "\xE3\x80 a ", "\xE3\x80 a"},
      {"continuation bytes after a blank", " a \xC2\xA0\x80", "a \xC2\xA0\x80"},
      {"a four-byte character at the end", " a\U0001F600 ", "a\U0001F600"},
      {"only wide blanks", "\u3000\u00A0\u2028", ""},
      {"empty", "", ""},
      {"content of one byte", " x\n", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
  // An all-blank text gives the empty view at its end.
  const std::string blanks = " \t ";
  EXPECT_EQ(trim(blanks).data(), blanks.data() + blanks.size());
}

TEST(Utf8, ValidityIsFoundAtAnyPlaceAmongAsciiRuns) {
  struct Sequence {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Sequence sequences[] = {
      {"two-byte letter", "\xC3\xA9", true},
      {"four-byte character", "\xF0\x9F\x98\x80", true},
      {"stray continuation byte", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"byte never in UTF-8", "\xFF", false},
      {"cut three-byte sequence", "\xE3\x80", false},
  };
  for (const Sequence& sequence : sequences) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (const std::size_t after : {0U, 1U, 7U, 8U, 9U}) {
        // A cut sequence is only cut at the very end; further on it is broken all the same.
        const std::string text =
            std::string(before, 'a') + sequence.bytes + std::string(after, 'b');
        EXPECT_EQ(is_valid(text), sequence.valid)
            << sequence.name << ", " << before << " before, " << after << " after";
      }
    }
  }
}

TEST(Utf8, AsciiCaseOnlyTouchesAsciiLetters) {
  EXPECT_EQ(ascii_lower("Bearer ÄÖ"), "bearer ÄÖ");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("K", "\u212A"));
}

// Characters from every plane that has any: the lookups read the property tables compiled into
// ICU's common library, not its data archive, which this program does not link.
TEST(Utf8, IcuPropertiesAcrossPlanes) {
  struct Case {
    char32_t c;
    bool printable;
    bool grapheme_extend;
  };
  const Case cases[] = {
      {U' ', true, false},            // the one printable space
      {U'a', true, false},            // letter
      {U'\n', false, false},          // Cc
      {U'\u007F', false, false},      // Cc
      {U'\u00A0', false, false},      // Zs other than space
      {U'\u0301', true, true},        // combining acute
      {U'\u200B', false, false},      // Cf
      {U'\u200C', false, true},       // zero-width non-joiner: Cf and Grapheme_Extend
      {U'\u2028', false, false},      // Zl
      {U'\u2029', false, false},      // Zp
      {U'请', true, false},           // CJK, plane 0
      {U'\uE000', false, false},      // Co
      {U'\uFE0F', true, true},        // variation selector 16
      {U'\uFFFF', false, false},      // noncharacter, Cn
      {U'\U0001F600', true, false},   // emoji, plane 1
      {U'\U0001F3FB', true, false},   // skin-tone modifier, Sk
      {U'\U0001D167', true, true},    // musical combining mark
      {U'\U00020000', true, false},   // CJK extension B, plane 2
      {U'\U00030000', true, false},   // CJK extension G, plane 3
      {U'\U00040000', false, false},  // unassigned plane 4
      {U'\U000E0001', false, false},  // language tag, Cf, plane 14
      {U'\U000E0041', false, true},   // tag letter
      {U'\U000E0100', true, true},    // variation selector 17
      {U'\U000F0000', false, false},  // private use, plane 15
      {U'\U0010FFFD', false, false},  // private use, plane 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_printable(c.c), c.printable);
    EXPECT_EQ(is_grapheme_extend(c.c), c.grapheme_extend);
  }
}

// Full mappings of the root locale: one character may become several, and no language's own
// rules apply (the dotted capital I keeps its dot as a combining mark).
TEST(Utf8, FullLowerCaseMapping) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"PDF 报告", "pdf 报告"},
      {"\u0130", "i\u0307"},                         // İ grows from one character to two
      {"\u03A3\u0391\u03A3", "\u03c3\u03b1\u03c2"},  // final sigma
      {"\u1E9E", "\u00DF"},                          // capital sharp s
      {"\uFF21", "\uFF41"},                          // full-width A
      {"\U00010400", "\U00010428"},                  // Deseret, plane 1
      {"ok\xFFOK", "ok\xFFok"},                      // an ill-formed byte passes through
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower_full(c.text), c.lowered);
  }
  EXPECT_EQ(lower_full(std::string(3000, 'A') + "\u0130\u0130"),
            std::string(3000, 'a') + "i\u0307i\u0307");
}

}  // namespace
}  // namespace dravon::utf8
