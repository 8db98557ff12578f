/*
 * Checks how the platform client turns call results and plain strings into values or a CliError.
 * Results are built by hand in three shapes: a record, a problem with a code, and a transport
 * error string. success() passes the first through and gives the other two their own errors.
 */
#include "daemon/platform_client.hpp"

#include <gtest/gtest.h>

namespace dravon::self_host {
namespace {

using dravon_contracts_client::ApiResponse;
using dravon_contracts_client::CallResult;
using dravon_contracts_client::DravonProblem;
using dravon_contracts_client::NoRecord;

TEST(PlatformClient, OutcomesBecomeTheRecordOrTheirOwnErrors) {
  EXPECT_TRUE(success(CallResult<NoRecord>(ApiResponse<NoRecord>{NoRecord{}})).has_value());

  // Reused by the loop below with only its code changed, so a different error there comes from the
  // code alone.
  DravonProblem problem;
  problem.code = "RUNNER_NOT_FOUND_VERSION_CONFLICT";  // no substring rule: exit 1 regardless
  const auto refused = success(CallResult<NoRecord>(ApiResponse<NoRecord>{problem}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (CliError{"RUNNER_NOT_FOUND_VERSION_CONFLICT", "服务端拒绝了请求", 1}));

  // A code that is no identifier is not the platform's word: the answer cannot be read.
  for (const char* code : {"lower_conflict", "RUNNER CONFLICT", "RUNNER_CONFLICT\x1b[2J", ""}) {
    SCOPED_TRACE(code);
    problem.code = code;
    // The expected error is fixed text, so a rejected code, even one carrying a terminal escape,
    // does not reach the user through it.
    EXPECT_EQ(success(CallResult<NoRecord>(ApiResponse<NoRecord>{problem})).error(),
              (CliError{"CLI_REMOTE_FAILURE", "服务端返回了无法识别的错误", 1}));
  }
  // So is a body that is not UTF-8, which the transport refuses.
  EXPECT_EQ(success(CallResult<NoRecord>(std::unexpected("CLI_HTTP_RESPONSE_INVALID"))).error(),
            (CliError{"CLI_REMOTE_FAILURE", "服务端返回了无法识别的错误", 1}));

  // Unlike CLI_HTTP_RESPONSE_INVALID above, this string means no answer came, so it maps to the
  // connection error.
  const auto unreachable = success(CallResult<NoRecord>(std::unexpected("connect refused")));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(),
            CliError::validation("CLI_HTTP_REQUEST_FAILED", "无法连接 Dravon 服务"));
}

TEST(PlatformClient, IdentifiersAndEndpoints) {
  // Upper-case hex is accepted and comes back in lower case.
  EXPECT_EQ(uuid("0190A5B0-0000-7000-8000-00000000ABCD").value().str(),
            "0190a5b0-0000-7000-8000-00000000abcd");
  // The third group starts with 4 instead of 7: a well-formed UUID of another version is refused.
  EXPECT_EQ(uuid("0190a5b0-0000-4000-8000-00000000abcd").error(),
            CliError::validation("CLI_UUID_INVALID", "服务端返回的标识无效"));
  EXPECT_TRUE(client("https://api.dravon.example").has_value());
  // Same host as the accepted endpoint, so the scheme alone causes the refusal.
  EXPECT_EQ(client("ftp://api.dravon.example").error(),
            CliError::validation("CLI_ENDPOINT_DENIED", "服务地址不符合安全策略"));
}

}  // namespace
}  // namespace dravon::self_host
