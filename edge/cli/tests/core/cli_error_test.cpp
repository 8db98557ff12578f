/*
 * Checks how an error code decides the program's exit code and what the user is told. problem_exit
 * looks for words inside a code in a fixed order; problem_error keeps a well-formed code with that
 * exit but replaces a malformed one by a fixed error. The table of the CLI's own codes is walked
 * as a whole, and its texts must pass the same form check as problem codes.
 */
#include "core/cli_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace dravon::cli {
namespace {

TEST(ProblemExit, FirstListedSubstringWins) {
  struct Case {
    const char* code;
    int exit;
  };
  // The order matters where two words match: TIMEOUT_INVALID exits 6 and not 2, as TIMEOUT is
  // tried before INVALID.
  const Case cases[] = {
      {"UNAUTHENTICATED", 3},
      {"CLI_AUTH_REQUIRED", 3},  // AUTH_REQUIRED is tested before REQUIRED
      {"WORKSPACE_ACCESS_DENIED", 4},
      {"FORBIDDEN", 4},
      {"VERSION_CONFLICT", 5},
      {"UNAVAILABLE_VERSION", 5},  // VERSION before UNAVAILABLE
      {"DUPLICATE_NAME", 5},
      {"CLI_OPERATION_UNAVAILABLE", 6},
      {"CLI_HTTP_REQUEST_TIMEOUT", 6},
      {"RATE_LIMITED", 6},
      {"TENANT_REQUIRED", 2},
      {"CLI_CREDENTIAL_INVALID", 2},
      {"TIMEOUT_INVALID", 6},
      {"NOT_FOUND", 1},
      {"CLI_HTTP_REQUEST_FAILED", 1},
      {"forbidden", 1},  // case-sensitive
      {"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(problem_exit(c.code), c.exit);
  }
}

TEST(ProblemError, KeepsValidCodesAndHidesTheRest) {
  const std::string max_code(128, 'A');
  const CliError kept = problem_error(max_code);
  EXPECT_EQ(kept, (CliError{max_code, "请求未完成，请根据稳定错误码处理", 1}));
  EXPECT_EQ(problem_error("WORKSPACE_FORBIDDEN").exit, 4);
  EXPECT_EQ(problem_error("E_42").code, "E_42");

  const CliError remote{"CLI_REMOTE_FAILURE", "服务端返回了无法识别的错误", 1};
  // Each breaks the form in one way: 129 characters where 128 pass, lower case, empty, a space, a
  // hyphen, a letter outside ASCII.
  for (const std::string& bad :
       {std::string(129, 'A'), std::string("not_found"), std::string(), std::string("NOT FOUND"),
        std::string("NOT-FOUND"), std::string("ÄRGER")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_problem_code(bad));
    EXPECT_EQ(problem_error(bad), remote);
  }
}

TEST(CliErrorForm, ValidationAndDisplay) {
  const CliError e = CliError::validation("CLI_CANCELLED", "操作已取消");
  EXPECT_EQ(e.exit, 2);
  // The escaped bytes are the full-width colon U+FF1A in UTF-8.
  EXPECT_EQ(e.display(), "CLI_CANCELLED\xEF\xBC\x9A操作已取消");
}

TEST(CliCodeTable, CodesAreDistinctStableTextsAndValidationOnesExitTwo) {
  std::set<std::string_view> seen;
  // Casting each integer assumes that the enumerators run from 0 to kLastCliCode without gaps; a
  // code placed after kLastCliCode would not be tested.
  for (int i = 0; i <= static_cast<int>(kLastCliCode); ++i) {
    const auto code = static_cast<CliCode>(i);
    SCOPED_TRACE(code_text(code));
    EXPECT_TRUE(seen.insert(code_text(code)).second) << "two codes share a text";
    EXPECT_TRUE(code_text(code).starts_with("CLI_"));
    EXPECT_TRUE(valid_problem_code(code_text(code)));
    const CliError error = cli_error(code);
    EXPECT_EQ(error.code, code_text(code));
    EXPECT_FALSE(error.message.empty());
  }
  // The exits that are not the validation exit 2.
  EXPECT_EQ(cli_error(CliCode::kAuthRequired).exit, 3);
  EXPECT_EQ(cli_error(CliCode::kOperationPending).exit, 5);
  EXPECT_EQ(cli_error(CliCode::kRemoteFailure).exit, 1);
  EXPECT_EQ(cli_error(CliCode::kStdoutWriteFailed).exit, 1);
  EXPECT_EQ(cli_error(CliCode::kCancelled), CliError::validation("CLI_CANCELLED", "操作已取消"));
}

}  // namespace
}  // namespace dravon::cli
