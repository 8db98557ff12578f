/*
 * Checks the JSON reader in its three forms and the two writers. parse builds the whole value,
 * parse_members builds selected members while still checking the syntax of what it drops, and
 * parse_bounded builds the whole value within a memory budget. Several tests use parse as the
 * yardstick for the other two. The writers are held to exact bytes, and log lines are read back
 * with parse to show that escaping loses nothing.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravon::json {
namespace {

TEST(JsonParse, AcceptsAndSortsKeys) {
  auto v = parse(" {\"b\":1,\"a\":[true,null,\"x\"]}\n");
  ASSERT_TRUE(v.has_value()) << v.error().description();
  // Keys come out sorted whatever their order in the text: b is read first, a is written first.
  EXPECT_EQ(dump_compact(*v), R"({"a":[true,null,"x"],"b":1})");
}

TEST(JsonParse, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"trailing value", "{} {}", "trailing characters at line 1 column 4"},
      {"duplicate key", "{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3"},
      {"eof", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte order mark at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().description(), c.description);
  }
}

TEST(JsonParse, DuplicatesMayKeepLast) {
  // Keeping the last value has to be asked for; by default a repeated key is an error, as in the
  // table above.
  auto v = parse(R"({"a":1,"a":2})", Duplicates::kKeepLast);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonParse, DepthLimitIs127) {
  // Builds balanced brackets, so depth is the one thing that can make the text fail: 2 gives [[]].
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The error points at the bracket that goes one level too deep, the 128th character.
  EXPECT_EQ(deep.error().position.column, 128u);
}

TEST(JsonParseMembers, BuildsOnlyTheSelectedMembers) {
  constexpr std::string_view kKnown[] = {"a", "b"};
  // The names to keep and the most values that may be built; 100 is more than any row here needs.
  const MemberSelection selection{kKnown, 100};
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  struct Case {
    const char* name;
    std::string text;
    std::string built;  // compact, or the error's description
  };
  // Selection applies to the members of the outermost object. An outer array loses its elements
  // and an outer string its text, while the number 7 stays. The outer object counts as a level:
  // with 126 arrays inside it the depth is 127 and passes, with 127 it is 128 and fails at column
  // 132, five characters of prefix plus 127 brackets.
  const Case cases[] = {
      {"unknown members dropped, known kept whole",
       R"({"x":[1,{"y":2}],"a":{"z":[3],"y":"t"},"b":null,"w":"s"})",
       R"({"a":{"y":"t","z":[3]},"b":null})"},
      {"repeated unknown members are not read", R"({"x":1,"x":2,"a":1})", R"({"a":1})"},
      {"repeated known members are refused", R"({"a":1,"x":0,"a":2})",
       "duplicate field `a` at line 1 column 13"},
      {"elements of an outer array dropped", R"([1,[2],{"a":3}])", "[]"},
      {"scalar outer value", "7", "7"},
      {"dropped members are still JSON", R"({"x":[1,}],"a":1})",
       "invalid value at line 1 column 8"},
      {"outer string", R"("long text")", R"("")"},
      {"depth inside a dropped member counts: 127 levels", R"({"x":)" + nested(126) + R"(,"a":1})",
       R"({"a":1})"},
      {"depth inside a dropped member counts: 128 levels", R"({"x":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_members(c.text, selection);
    // Success and failure are folded into one string, so a row expecting a value also fails on an
    // error, and the other way round.
    EXPECT_EQ(v ? dump_compact(*v) : v.error().description(), c.built);
  }
}

// A dropped member is accepted exactly when the whole reader accepts it.
TEST(JsonParseMembers, DroppedMembersFollowTheReadersRules) {
  constexpr std::string_view kKnown[] = {"a"};
  const MemberSelection selection{kKnown, 100};
  // Each value is pasted unquoted into the text as the dropped member x, so it may be malformed.
  // The raw bytes cover a cut-off sequence, a surrogate encoded as UTF-8 (ED A0 80) and an
  // overlong slash (C0 AF).
  const std::string values[] = {
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u00e9\uD83D\uDE00")",
      "\"\xC3\xA9\xF0\x9F\x98\x80\"",
      R"("\x")",
      R"("\u12G4")",
      R"("\uDE00")",
      R"("\uD83D")",
      R"("\uD83Dx")",
      "\"tab\there\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      R"("unterminated)",
      "0",
      "-0",
      "-0.5e+3",
      "12E-2",
      "01",
      "1.",
      "-",
      "+1",
      ".5",
      "1e",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "[]",
      "{}",
      "[1,2,]",
      "[,]",
      R"({"k":1,})",
      R"({"k" 1})",
      R"({1:2})",
      R"({"k":[{"m":[]}],"n":{}})",
      "[[[]]]",
      "[[]",
      R"([{"k":1}}])",
      " [ 1 , { \"k\" : [ ] } ] ",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string text = R"({"x":)" + value + R"(,"a":1})";
    // Compares acceptance alone, not messages or positions. No row states its own verdict; a new
    // one needs just the value.
    EXPECT_EQ(parse_members(text, selection).has_value(), parse(text).has_value());
  }
}

TEST(JsonParseMembers, BuildsAtMostTheGivenNumberOfValues) {
  constexpr std::string_view kKnown[] = {"a"};
  // The object, its array and three numbers.
  EXPECT_TRUE(parse_members(R"({"a":[1,2,3],"x":[4,5,6]})", MemberSelection{kKnown, 5}));
  // One number more makes six values, the object, the array and four numbers, against a limit of
  // 5.
  auto v = parse_members(R"({"a":[1,2,3,4]})", MemberSelection{kKnown, 5});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "too many values");
}

TEST(JsonParseBounded, RefusesTextsOfManyTinyValuesAndKeepsOrdinaryOnes) {
  // Joins count copies with commas and leaves none at the end: three zeros give [0,0,0].
  const auto repeated = [](std::string_view open, std::string_view element, std::string_view close,
                           std::size_t count) {
    std::string text(open);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += element;
    }
    return text + std::string(close);
  };
  std::string members = "{";
  // The keys must differ, because keeping the last duplicate would otherwise shrink the object to
  // one member.
  for (int i = 0; i < 20000; ++i) members += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  members += "}";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case dense[] = {
      {"zeros", repeated("[", "0", "]", 20000)},
      {"empty objects", repeated("[", "{}", "]", 20000)},
      {"empty arrays", repeated("[", "[]", "]", 20000)},
      {"empty strings", repeated("[", "\"\"", "]", 20000)},
      {"members", members},
  };
  for (const Case& c : dense) {
    SCOPED_TRACE(c.name);
    // Shows that the text is valid, so the refusal below comes from the budget and not from the
    // syntax.
    ASSERT_TRUE(parse(c.text, Duplicates::kKeepLast).has_value());
    // The zeros take 40001 bytes of text, so four times that leaves about 8 bytes for each of the
    // 20000 values.
    const auto bounded = parse_bounded(c.text, Duplicates::kKeepLast, 4 * c.text.size());
    ASSERT_FALSE(bounded.has_value());
    EXPECT_EQ(bounded.error().message, "values too large for the text");
  }
  // The same texts within a budget that holds them, and text whose values are long.
  for (const Case& c : dense) {
    SCOPED_TRACE(c.name);
    // The same zeros now have about 400 bytes each.
    const auto bounded = parse_bounded(c.text, Duplicates::kKeepLast, 200 * c.text.size());
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(*bounded, *parse(c.text, Duplicates::kKeepLast));
  }
  // Nearly all of this text is one long string, so twice its size is enough for the few values
  // around it.
  const std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                           std::string(100000, 'a') + R"("}],"usage":{"input_tokens":3}}})";
  const auto bounded = parse_bounded(line, Duplicates::kKeepLast, 2 * line.size());
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded, *parse(line, Duplicates::kKeepLast));
}

TEST(JsonIntegers, KindsStayApart) {
  EXPECT_EQ(as_i64(Json::parse("-1")), -1);
  EXPECT_EQ(as_i64(Json::parse("9223372036854775807")), INT64_MAX);
  // One past INT64_MAX is still an integer in JSON, but it must come back absent, not wrapped to a
  // negative number.
  EXPECT_EQ(as_i64(Json::parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(as_i64(Json::parse("1.0")), std::nullopt);
  EXPECT_EQ(as_i64(Json::parse("\"1\"")), std::nullopt);
  EXPECT_EQ(as_u64(Json::parse("-1")), std::nullopt);
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xff");
  // The byte FF can't occur in UTF-8 and is written as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD\"");
  // Room made first changes nothing of the text, too little or too much.
  const Json object = {{"b", v}, {"a", {1, "\n\"", nullptr}}};
  for (const std::size_t size : {0, 4, 4096}) {
    EXPECT_EQ(dump_compact(object, size), dump_compact(object));
  }
}

// A log line carries no control character raw, and reads back as the same value.
TEST(JsonDump, ALogLineEscapesEveryControlCharacter) {
  struct Case {
    std::string value;
    std::string line;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: \x9b
  // directly before 2J would be read as \x9b2.
  const std::vector<Case> cases = {
      {"plain é 中", "\"plain é 中\""},
      {"\x1b[31m\x07", R"("\u001b[31m\u0007")"},
      {"a\x7f", R"("a\u007f")"},
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9d"
       "0;x\xc2\x9c",
       R"("\u0080\u009b2J\u009d0;x\u009c")"},
      // The neighbours of the C1 range stay as they are.
      {"\xc2\xa0\xc2\xbf~", "\"\xc2\xa0\xc2\xbf~\""},
      // Bidirectional controls reorder what a terminal shows; the joiner beside them does not.
      {"a\u202e\u2066b\u061c\u200f", R"("a\u202e\u2066b\u061c\u200f")"},
      {"\u200d\u2065\u206a\u202f", "\"\u200d\u2065\u206a\u202f\""},
      {"\xc2", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_log_line(Json(c.value)), c.line) << c.value;
    // The value serves as key too, so member names must be escaped like strings.
    const Json object = {{c.value, c.value}};
    const std::string line = dump_log_line(object);
    const auto back = parse(line);
    ASSERT_TRUE(back.has_value()) << line;
    // The lone C2 byte is written as the replacement character, so it can't read back as the same
    // value.
    if (c.value != "\xc2") {
      EXPECT_EQ(*back, object) << line;
    }
  }
}

}  // namespace
}  // namespace dravon::json
