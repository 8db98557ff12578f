/*
 * Reads one object through the typed accessors, first with the kind each expects, then with other
 * kinds. The pointer accessors answer nullptr and the copying ones std::nullopt where nothing
 * fits.
 */
#include "base/json_access.hpp"

#include <gtest/gtest.h>

namespace dravon {
namespace {

using json::Json;

TEST(JsonAccess, AnswersAbsentForMissingMembersAndOtherKinds) {
  const Json value = Json::parse(
      R"({"s":"text","b":true,"u":7,"neg":-3,"f":1.0,"big":18446744073709551615,
          "o":{"k":1},"a":[1],"n":null})");

  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(json::string_at(value, "s"), nullptr);
  EXPECT_EQ(*json::string_at(value, "s"), "text");
  EXPECT_EQ(json::string_copy_at(value, "s"), "text");
  EXPECT_EQ(json::bool_at(value, "b"), true);
  EXPECT_EQ(json::u64_at(value, "u"), 7u);
  EXPECT_EQ(json::u64_at(value, "big"), UINT64_MAX);
  EXPECT_EQ(json::i64_at(value, "neg"), -3);
  EXPECT_NE(json::object_at(value, "o"), nullptr);
  EXPECT_NE(json::array_at(value, "a"), nullptr);
  // A member holding null is present, which sets it apart from the missing one below.
  EXPECT_NE(json::member_at(value, "n"), nullptr);

  // Another kind, or absent.
  EXPECT_EQ(json::string_at(value, "b"), nullptr);
  EXPECT_EQ(json::string_copy_at(value, "n"), std::nullopt);
  EXPECT_EQ(json::bool_at(value, "u"), std::nullopt);
  EXPECT_EQ(json::u64_at(value, "neg"), std::nullopt);
  // 1.0 is a floating-point value and isn't converted, though it is whole.
  EXPECT_EQ(json::u64_at(value, "f"), std::nullopt);
  EXPECT_EQ(json::u64_at(value, "s"), std::nullopt);
  // 18446744073709551615 fits u64 but lies above INT64_MAX, so it is absent rather than wrapped to
  // -1.
  EXPECT_EQ(json::i64_at(value, "big"), std::nullopt);
  EXPECT_EQ(json::object_at(value, "a"), nullptr);
  EXPECT_EQ(json::array_at(value, "o"), nullptr);
  EXPECT_EQ(json::member_at(value, "missing"), nullptr);

  // Not an object at all: never throws.
  for (const Json& other : {Json::array({1}), Json("s"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(json::member_at(other, "s"), nullptr);
    EXPECT_EQ(json::string_at(other, "s"), nullptr);
    EXPECT_EQ(json::bool_at(other, "b"), std::nullopt);
    EXPECT_EQ(json::u64_at(other, "u"), std::nullopt);
  }
}

}  // namespace
}  // namespace dravon
