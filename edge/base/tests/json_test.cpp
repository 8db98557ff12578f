#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon::json {
namespace {

TEST(JsonParse, AcceptsAndSortsKeys) {
  auto v = parse(" {\"b\":1,\"a\":[true,null,\"x\"]}\n");
  ASSERT_TRUE(v.has_value()) << v.error().description();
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
  auto v = parse(R"({"a":1,"a":2})", Duplicates::kKeepLast);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonParse, DepthLimitIs127) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().position.column, 128u);
}

TEST(JsonIntegers, KindsStayApart) {
  EXPECT_EQ(as_i64(Json::parse("-1")), -1);
  EXPECT_EQ(as_i64(Json::parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(as_i64(Json::parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(as_i64(Json::parse("1.0")), std::nullopt);
  EXPECT_EQ(as_i64(Json::parse("\"1\"")), std::nullopt);
  EXPECT_EQ(as_u64(Json::parse("-1")), std::nullopt);
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xff");
  EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace dravon::json
