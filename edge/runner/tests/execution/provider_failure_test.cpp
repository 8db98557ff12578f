// Agent failures and unreadable output end in stable codes.
#include "execution/provider_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon::execution_loop {
namespace {

using providers::adapter::AdapterError;

// Checks how raw agent failure codes and output-reading errors become the small set of codes
// reported for an attempt. Free-form codes go through stable_provider_failure, while an
// AdapterError first gets a code and a reason, which poll_failure_event joins into one event. That
// event's code must pass through stable_provider_failure unchanged, so the two mappings have to
// agree. The last test follows a failure through the message batch and turn state to the terminal
// result.
TEST(ProviderFailure, StableCodes) {
  struct Case {
    std::string code;
    std::string_view stable;
  };
  // Several rows pin the matching rules. "auth_quota" fits two rows and takes the authentication
  // one, so reordering the rules changes results. The exit codes are compared whole, after
  // trimming and without regard to case: "  PROVIDER_EXIT_137\n" matches, but "provider_exit_1370"
  // falls through to PROVIDER_FAILED, as does the empty string.
  const Case cases[] = {
      {"MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH", "MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH"},
      {" model_gateway_credential_scope_mismatch", "PROVIDER_FAILED"},
      {"Authentication failed", "PROVIDER_AUTH_REQUIRED"},
      {"UNAUTHORIZED", "PROVIDER_AUTH_REQUIRED"},
      {"auth_quota", "PROVIDER_AUTH_REQUIRED"},  // the first matching row wins
      {"QUOTA exceeded", "PROVIDER_QUOTA_EXHAUSTED"},
      {"provider_exit_137", "PROVIDER_QUOTA_EXHAUSTED"},
      {"  PROVIDER_EXIT_137\n", "PROVIDER_QUOTA_EXHAUSTED"},
      {"provider_exit_1370", "PROVIDER_FAILED"},
      {"Rate limit exceeded", "PROVIDER_RATE_LIMITED"},
      {"http_429", "PROVIDER_RATE_LIMITED"},
      {"generate_failed", "PROVIDER_RATE_LIMITED"},  // "rate" is matched anywhere
      {"context_overflow", "CONTEXT_OVERFLOW"},
      {"overflow", "PROVIDER_FAILED"},
      {"PROVIDER_NETWORK_FAILURE", "PROVIDER_NETWORK_FAILURE"},
      {"connection reset", "PROVIDER_NETWORK_FAILURE"},
      {"request timeout", "EXECUTION_HARD_TIMEOUT"},
      {"provider_exit_124", "EXECUTION_HARD_TIMEOUT"},
      {"service unavailable", "PROVIDER_UNAVAILABLE"},
      {"provider_exit_1", "PROVIDER_FAILED"},
      {"PROVIDER_FAILED", "PROVIDER_FAILED"},
      {"", "PROVIDER_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(stable_provider_failure(c.code), c.stable);
  }
}

TEST(ProviderFailure, UnreadableOutput) {
  struct Case {
    std::string name;
    AdapterError error;
    std::string_view code;
    std::string reason;
  };
  // The line-limit error has a reason of its own that shows both sizes, 11000000 > 10485760; the
  // others wrap the error's kind and, where it has one, its quoted text. The kind matters for the
  // code too: "network down" as an execution error stays PROVIDER_FAILED, though a network error
  // in invalid output becomes PROVIDER_NETWORK_FAILURE.
  const Case cases[] = {
      {"line over the limit", AdapterError::output_line_limit(11000000, 10485760),
       "PROVIDER_FAILED", "提供商单条输出超过安全上限（11000000 > 10485760 字节）"},
      {"gateway scope", AdapterError::invalid_output("x MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH"),
       "MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH",
       "读取提供商输出失败：InvalidOutput(\"x MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH\")"},
      {"gateway scope is case-sensitive",
       AdapterError::invalid_output("model_gateway_credential_scope_mismatch"), "PROVIDER_FAILED",
       "读取提供商输出失败：InvalidOutput(\"model_gateway_credential_scope_mismatch\")"},
      {"model stream", AdapterError::invalid_output("MODEL_STREAM_BROKEN"),
       "PROVIDER_NETWORK_FAILURE", "读取提供商输出失败：InvalidOutput(\"MODEL_STREAM_BROKEN\")"},
      {"network in Chinese", AdapterError::invalid_output("模型请求发生网络错误"),
       "PROVIDER_NETWORK_FAILURE", "读取提供商输出失败：InvalidOutput(\"模型请求发生网络错误\")"},
      {"network only counts in invalid output", AdapterError::execution("network down"),
       "PROVIDER_FAILED", "读取提供商输出失败：Execution(\"network down\")"},
      {"output limit", AdapterError::output_limit(), "PROVIDER_FAILED",
       "读取提供商输出失败：OutputLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_read_failure_code(c.error), c.code);
    EXPECT_EQ(provider_read_failure_reason(c.error), c.reason);
    // The event must carry exactly the code and reason that the two separate functions give for
    // the same error.
    const auto event = poll_failure_event(c.error);
    EXPECT_EQ(event.code, c.code);
    EXPECT_EQ(event.message, c.reason);
    // Whatever the read failure, its code keeps its meaning once made stable.
    EXPECT_EQ(stable_provider_failure(event.code), c.code);
  }
}

TEST(ProviderFailure, FailedEventEndsThePlanAndTheTurn) {
  MessageBatch batch;
  TurnText turn;
  // The plan arrives in two pieces, the first being just the heading, yet must come out as a
  // single plan message placed before the error.
  on_output(batch, turn, "计划");
  on_output(batch, turn, "\n1. 做事");
  const TerminalResult result = failed_event(batch, turn, "Rate limit exceeded", "稍后再试");
  // Asserted, not merely expected, because the checks below index both messages.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].kind, message_kind::kPlan);
  EXPECT_EQ(batch[0].content, "计划\n1. 做事");
  EXPECT_EQ(batch[1].kind, message_kind::kError);
  EXPECT_EQ(batch[1].content, "Rate limit exceeded：稍后再试");
  EXPECT_FALSE(turn.inside_plan);
  // The error message keeps the agent's raw code in front of the text, while the terminal result
  // carries the stable code and the text alone.
  EXPECT_EQ(result, TerminalResult::failed("稍后再试", "PROVIDER_RATE_LIMITED"));
}

}  // namespace
}  // namespace dravon::execution_loop
