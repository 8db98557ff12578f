/*
 * Checks how a JSON value becomes text of bounded length. One table runs compact() over styles
 * that pair a character limit with a marker and a quoting choice, a second covers absent values,
 * and the last calls cut() directly on plain text. The limit applies to the finished text, quotes
 * and brackets included, while the ellipsis comes on top of it.
 */
#include "providers/agents/compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace dravon::providers::compaction {
namespace {

// Counts pieces, not bytes: 600 times "超" is 600 characters but 1800 bytes, which is what lets a
// case tell the two apart.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Json parsed(std::string_view text) { return *json::parse(text); }

constexpr Style kBare600{600, Marker::kEllipsis, Strings::kBare};
constexpr Style kBare2000{2000, Marker::kEllipsis, Strings::kBare};
constexpr Style kBare4000Plain{4000, Marker::kNone, Strings::kBare};
constexpr Style kQuoted4000{4000, Marker::kEllipsis, Strings::kQuoted};
constexpr Style kQuoted256{256, Marker::kEllipsis, Strings::kQuoted};

TEST(Compaction, ValuesAndCuts) {
  struct Case {
    const char* name;
    json::Json value;
    Style style;
    std::string expected;
  };
  const std::string han600 = repeat("超", 600);
  // Quoting uses up the limit: 3998 letters plus two quotes are exactly 4000 and stay whole, while
  // 3999 letters lose the closing quote and gain the ellipsis. The array keeps 1998 letters
  // because its bracket and quote take two of 2000. The literal is split after \xFF since "b" is a
  // hex digit and would join the escape.
  const Case cases[] = {
      {"string stays bare", "say \"hi\"\n", kBare600, "say \"hi\"\n"},
      {"string is quoted and escaped", "say \"hi\"\n", kQuoted4000, R"("say \"hi\"\n")"},
      {"three characters quoted become five", "abc", kQuoted4000, "\"abc\""},
      {"null", nullptr, kBare600, "null"},
      {"booleans and numbers in their JSON text", parsed(R"([true,false,12.5,-1])"), kBare600,
       "[true,false,12.5,-1]"},
      {"largest count", parsed("18446744073709551615"), kQuoted256, "18446744073709551615"},
      {"members in ascending name order, strings inside quoted",
       parsed(R"({"b": "x", "a": {"d": 1, "c": [1, 2]}})"), kBare600,
       R"({"a":{"c":[1,2],"d":1},"b":"x"})"},
      {"exactly at the limit stays whole", repeat("a", 600), kBare600, repeat("a", 600)},
      {"one over the limit is cut with an ellipsis", repeat("a", 601), kBare600,
       repeat("a", 600) + "\u2026"},
      {"cut counts characters, not bytes", han600 + "超", kBare600, han600 + "\u2026"},
      {"a long string result of 700 characters", repeat("y", 700), kBare600,
       repeat("y", 600) + "\u2026"},
      {"cut without a marker", repeat("z", 4001), kBare4000Plain, repeat("z", 4000)},
      {"quotes count toward the limit", repeat("q", 3999), kQuoted4000,
       "\"" + repeat("q", 3999) + "\u2026"},
      {"quoted string exactly at the limit", repeat("q", 3998), kQuoted4000,
       "\"" + repeat("q", 3998) + "\""},
      {"serialised array cut", json::Json::array({repeat("w", 2500)}), kBare2000,
       "[\"" + repeat("w", 1998) + "\u2026"},
      {"invalid UTF-8 inside a built value shows as U+FFFD",
       std::string("a\xFF"
                   "b"),
       kBare600, "a\uFFFDb"},
      {"invalid UTF-8 inside a quoted value", std::string("a\xFF"), kQuoted256, "\"a\uFFFD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = compact(c.value, c.style);
    EXPECT_EQ(text, c.expected);
    // A cut inside a multi-byte character, or a raw bad byte passed through, would fail here.
    EXPECT_TRUE(utf8::is_valid(text));
  }
}

TEST(Compaction, AbsentValueIsNull) {
  // A null pointer stands for an absent value and reads the same as a JSON null.
  EXPECT_EQ(compact(nullptr, kQuoted256), "null");
  const json::Json value = "v";
  EXPECT_EQ(compact(&value, kQuoted256), "\"v\"");
  EXPECT_EQ(compact(&value, kBare600), "v");
}

TEST(Compaction, CutOfPlainText) {
  struct Case {
    std::string text;
    std::size_t limit;
    Marker marker;
    std::string expected;
  };
  // With limit 0 non-empty text shrinks to the marker alone, but empty text gets none because
  // nothing was cut. Limit 3 keeps one-, two- and four-byte characters whole, seven bytes in all.
  const Case cases[] = {
      {"", 0, Marker::kEllipsis, ""},
      {"ab", 0, Marker::kEllipsis, "\u2026"},
      {"ab", 0, Marker::kNone, ""},
      {"a\u00e9\U0001F600b", 3, Marker::kNone, "a\u00e9\U0001F600"},
      {"a\u00e9\U0001F600b", 2, Marker::kEllipsis, "a\u00e9\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    EXPECT_EQ(cut(c.text, c.limit, c.marker), c.expected);
  }
}

}  // namespace
}  // namespace dravon::providers::compaction
