/*
 * Checks the matchers for std::expected from both sides: which values and errors they accept, and
 * what they say when they reject one. The cases cover enum and string errors, and an expected with
 * a void value.
 */
#include "testing/expected_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace dravon::testing {
namespace {

enum class Code { kFirst, kSecond };

using ::testing::Not;

TEST(ExpectedMatchers, TellValuesFromTheirErrors) {
  const std::expected<int, Code> value = 3;
  const std::expected<int, Code> first = std::unexpected(Code::kFirst);
  const std::expected<void, std::string> failed = std::unexpected(std::string("CLI_X"));

  EXPECT_THAT(value, HasValue());
  EXPECT_THAT(first, Not(HasValue()));
  EXPECT_THAT(first, HasError(Code::kFirst));
  EXPECT_THAT(first, Not(HasError(Code::kSecond)));
  // An expected that holds a value has no error to compare, so HasError must reject it rather than
  // read one.
  EXPECT_THAT(value, Not(HasError(Code::kFirst)));
  EXPECT_THAT(failed, HasError("CLI_X"));
}

TEST(ExpectedMatchers, ExplainAMismatch) {
  const std::expected<int, std::string> failed = std::unexpected(std::string("CLI_Y"));
  ::testing::StringMatchResultListener listener;
  // ExplainMatchResult runs the matcher without failing the test, so the listener's text can be
  // compared.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasError("CLI_X"), failed, &listener));
  EXPECT_EQ(listener.str(), "holds the error \"CLI_Y\"");
  ::testing::StringMatchResultListener value_listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(HasValue(), failed, &value_listener));
  EXPECT_EQ(value_listener.str(), "holds the error \"CLI_Y\"");
}

}  // namespace
}  // namespace dravon::testing
