#include "execution/run_failure.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace dravon::execution_loop {
namespace {

TEST(RetryDiagnostic, OneRedactedLineWithMembersInOrder) {
  const std::string line = retry_diagnostic_line("att-1", codes::kExecutionRenewRetry,
                                                 "renew failed\nAuthorization: Bearer abc.def.ghi");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find("abc.def.ghi"), std::string::npos);
  EXPECT_TRUE(line.starts_with(
      R"({"attemptId":"att-1","code":"EXECUTION_RENEW_RETRY","component":"dravon-runner","level":"WARN","message":"renew failed\n)"))
      << line;
  const auto parsed = json::parse(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)["timestamp"].get<std::string>().ends_with("+08:00"));
}

// What a message carries from outside (a folder's name, the platform's text) reaches the log as
// escapes, never as a control character a terminal would act on.
TEST(RetryDiagnostic, NoControlCharacterReachesTheLineRaw) {
  const std::string message =
      "folder \x1b]0;title\x07 \xc2\x9b"
      "2J \x7f end";
  const std::string line = retry_diagnostic_line("att-1", codes::kExecutionRenewRetry, message);
  for (const unsigned char byte : line) {
    EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << line;
  }
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
  const auto parsed = json::parse(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["message"].get<std::string>(), message);
}

TEST(RunFailure, TheFlagNotTheCodeDecides) {
  const RunFailure reported = RunFailure::create(codes::kControlPlaneUnavailable, "x");
  const RunFailure released = RunFailure::release(codes::kControlPlaneUnavailable, "x");
  EXPECT_TRUE(reported.reportable);
  EXPECT_FALSE(released.reportable);
  EXPECT_EQ(reported.code, released.code);
}

}  // namespace
}  // namespace dravon::execution_loop
