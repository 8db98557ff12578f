/*
 * Checks that UuidV7::create accepts only well-formed version 7 text, in either letter case, and
 * keeps it in lower case.
 */
#include "contracts/uuid_v7.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon_contracts_client {
namespace {

TEST(UuidV7, AcceptsEitherCaseAndKeepsLowerCase) {
  auto id = UuidV7::create("0190A1B2-C3D4-7E5F-AB01-23456789ABCD");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->str(), "0190a1b2-c3d4-7e5f-ab01-23456789abcd");
  for (const char* variant : {"8", "9", "a", "B"}) {
    SCOPED_TRACE(variant);
    std::string text = "0190a1b2-c3d4-7e5f-0b01-23456789abcd";
    // Index 19 is the first digit of the fourth group, which carries the variant; 8, 9, a and b
    // are the valid values.
    text[19] = variant[0];
    EXPECT_TRUE(UuidV7::create(text));
  }
}

// Each text breaks the form in its own way, yet all must give the same error message.
TEST(UuidV7, RefusesOtherForms) {
  const char* cases[] = {
      "0190a1b2-c3d4-4e5f-ab01-23456789abcd",   // version 4
      "0190a1b2-c3d4-7e5f-cb01-23456789abcd",   // variant c
      "0190a1b2-c3d4-7e5f-ab01-23456789abc",    // 35 characters
      "0190a1b2-c3d4-7e5f-ab01-23456789abcde",  // 37 characters
      "0190a1b2c-3d4-7e5f-ab01-23456789abcd",   // '-' misplaced
      "0190a1b2-c3d4-7e5f-ab01-23456789abcg",   // not hex
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto id = UuidV7::create(text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "UUIDv7 格式无效");
  }
}

}  // namespace
}  // namespace dravon_contracts_client
