#pragma once

#include <gmock/gmock.h>

// Matchers for std::expected results: assert the specific failure, never just "it failed".
namespace dravon::testing {

// A result that holds a value.
MATCHER(HasValue, negation ? "holds an error" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds the error " << ::testing::PrintToString(arg.error());
  return false;
}

// A result that holds the error `code` (compared with ==).
MATCHER_P(HasError, code,
          std::string(negation ? "does not hold" : "holds") + " the error " +
              ::testing::PrintToString(code)) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  if (arg.error() == code) return true;
  *result_listener << "holds the error " << ::testing::PrintToString(arg.error());
  return false;
}

}  // namespace dravon::testing
