/*
 * Checks how a run asks the control plane for leave to act: which answers allow, refuse, are
 * retried or end the run, and what goes on the wire. Tests load a fake server with answers, either
 * queued in order or from a handler, call the function under test and then compare its result with
 * the requests the server recorded. Waiting runs on a hand-moved clock shared by the retry loop
 * and the handler, so long waits finish at once and renewal times can be compared as numbers. The
 * later tests pin the retry delays, the actions sent before a run, and the preflight of a summary
 * task's tool calls.
 */
#include "execution/guardrail_authorization.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "control_plane/test_support.hpp"

namespace dravon::execution_loop {
namespace {

using control_plane::GuardrailDecision;
using control_plane::RuntimeGuardrailAction;
using control_plane::test::FakeControlPlane;
using control_plane::test::RecordedRequest;
using control_plane::test::ScriptedResponse;
using std::chrono::milliseconds;

// Time that passes only when the code under test sleeps or a test handler says so.
class ManualClock final : public GuardrailClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(milliseconds(elapsed_ms.load()));
  }
  // Moves time forward instead of blocking, so a loop that waits 25 seconds on this clock ends
  // without a real pause.
  void sleep_for(milliseconds duration) override { elapsed_ms += duration.count(); }
  // Starts at 1,000,000 ms, which the renewal tests subtract to get the time since the call began.
  // Atomic because request handlers read and advance it as well as the code that sleeps.
  std::atomic<long long> elapsed_ms{1'000'000};
};

// The retry delays depend on this id: the 433, 546 and 1230 ms that the renewal tests reckon with
// hold for "a", and another id would shift them.
constexpr std::string_view kGuardedAttempt = "a";
// The version 3 and the enforcing flag are read back by the decision test, so they must change
// together with it.
constexpr std::string_view kAllow =
    R"({"decision":"ALLOW","policyVersion":3,"enforcing":true,"reason":"ok","reasonCode":"R"})";

bool is_guardrail(const RecordedRequest& r) {
  return r.target.find("guardrails:authorize") != std::string::npos;
}
bool is_keepalive(const RecordedRequest& r) {
  return r.target.find(":keepalive") != std::string::npos;
}

// Holds one lease, stop flag and clock per test. A test either queues answers on the server or
// calls script(), which routes by request kind and so suits tests where renewals mix with
// guardrail calls.
class AuthorizeRuntimeTest : public ::testing::Test {
 protected:
  AuthorizeRuntimeTest() {
    lease_.attempt_id = std::string(kGuardedAttempt);
    // This number reappears in the expected renewal body, so the two must stay equal.
    lease_.fencing_token = 7;
  }

  std::expected<RuntimeGuardrailAuthorization, RunFailure> authorize() {
    return authorize_runtime(cp_.client, lease_, RuntimeGuardrailAction::capability_only("x"),
                             stop_, clock_);
  }

  // Answers guardrail requests from `guardrail` (the last one repeated) and renewals with
  // `renewal`, noting the clock at every request.
  void script(std::vector<ScriptedResponse> guardrail, ScriptedResponse renewal,
              long long first_call_ms = 0) {
    // The answers are captured by value because the handler outlives this call; the counters are
    // reached through the fixture and guarded by its mutex.
    cp_.server.set_handler([this, guardrail, renewal, first_call_ms](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      if (is_keepalive(r)) {
        keepalive_ms_.push_back(clock_.elapsed_ms.load());
        return renewal;
      }
      // Whatever is not a renewal counts as a guardrail call, so guardrail_calls_ is the number of
      // attempts made.
      const std::size_t i = guardrail_calls_++;
      // Passing time inside the first answer imitates a slow call: with 2000 the clock has moved
      // two seconds before the retry loop has waited at all.
      if (i == 0) clock_.elapsed_ms += first_call_ms;
      // Holds the index at the last answer: with two answers, calls 0, 1, 2 get answers 0, 1, 1.
      // The list must not be empty, since size() - 1 would then wrap around.
      return guardrail[std::min(i, guardrail.size() - 1)];
    });
  }

  FakeControlPlane cp_;
  control_plane::ClaimedLease lease_;
  std::atomic<bool> stop_{false};
  ManualClock clock_;
  std::mutex mutex_;
  std::size_t guardrail_calls_ = 0;
  std::vector<long long> keepalive_ms_;
};

TEST_F(AuthorizeRuntimeTest, DecisionsBecomeTheRecordOrARefusal) {
  struct Case {
    std::string body;
    std::string code;  // empty: allowed
  };
  // A DENY refuses even when enforcing is false, and APPROVAL_REQUIRED refuses as well. The
  // summary reason code is passed on only on an exact match: with a trailing space it falls back
  // to SECURITY_POLICY_REJECTED.
  const std::vector<Case> cases = {
      {std::string(kAllow), ""},
      {R"({"decision":"DENY","enforcing":false,"reason":"no","reasonCode":"X"})",
       "SECURITY_POLICY_REJECTED"},
      {R"({"decision":"APPROVAL_REQUIRED","enforcing":true,"reason":"no","reasonCode":"X"})",
       "SECURITY_POLICY_REJECTED"},
      {R"({"decision":"DENY","reason":"no","reasonCode":"SQUAD_SUMMARY_TOOL_DENIED"})",
       "SQUAD_SUMMARY_TOOL_DENIED"},
      {R"({"decision":"DENY","reason":"no","reasonCode":"SQUAD_SUMMARY_TOOL_DENIED "})",
       "SECURITY_POLICY_REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    cp_.server.enqueue(ScriptedResponse::json(200, c.body));
    const auto result = authorize();
    if (c.code.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->decision, GuardrailDecision::kAllow);
      EXPECT_TRUE(result->enforcing);
      EXPECT_EQ(result->policy_version, 3U);
    } else {
      ASSERT_FALSE(result);
      // The answer's reason text becomes the failure's message, while the code is chosen from the
      // reason code.
      EXPECT_EQ(result.error(), (RunFailure{"no", c.code, false}));
    }
  }
}

TEST_F(AuthorizeRuntimeTest, TemporaryFailuresAreRetriedUntilAnAnswer) {
  // The status outweighs the error code for 503: EXECUTION_STALE_FENCE is retried here but final
  // with a 409. A 400 is retried for the two EXECUTION_GUARDRAIL_ codes listed, whereas the
  // similar EXECUTION_TRANSACTION_RETRY_EXHAUSTED is final in the next test.
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {ScriptedResponse::close_without_answer(), "运行时安全围栏传输失败："},
      {ScriptedResponse::json(408, "{}"), "运行时安全围栏授权失败：HTTP 408"},
      {ScriptedResponse::json(425, "{}"), "运行时安全围栏授权失败：HTTP 425"},
      {ScriptedResponse::json(429, "{}"), "运行时安全围栏授权失败：HTTP 429"},
      {ScriptedResponse::json(500, "{}"), "运行时安全围栏授权失败：HTTP 500"},
      {ScriptedResponse::json(503, R"({"code":"EXECUTION_STALE_FENCE","detail":"d"})"),
       "运行时安全围栏授权失败：HTTP 503（EXECUTION_STALE_FENCE）：d"},
      {ScriptedResponse::json(400, R"({"code":"EXECUTION_GUARDRAIL_DATABASE_FAILURE"})"),
       "运行时安全围栏授权失败：HTTP 400（EXECUTION_GUARDRAIL_DATABASE_FAILURE）"},
      {ScriptedResponse::json(400, R"({"code":"EXECUTION_GUARDRAIL_TRANSACTION_RETRY_EXHAUSTED"})"),
       "运行时安全围栏授权失败：HTTP 400（EXECUTION_GUARDRAIL_TRANSACTION_RETRY_EXHAUSTED）"},
  };
  for (const auto& [failure, text] : cases) {
    SCOPED_TRACE(text);
    // One failure, then one allow: success proves that a second request was made. The single wait
    // is 433 ms on the manual clock, too short for a renewal to fall due and take the second
    // queued answer.
    cp_.server.enqueue(failure);
    cp_.server.enqueue(ScriptedResponse::json(200, std::string(kAllow)));
    ::testing::internal::CaptureStderr();
    const auto result = authorize();
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result);
    EXPECT_NE(diagnostics.find("RUNTIME_GUARDRAIL_AUTHORIZATION_RETRY"), std::string::npos);
    // A substring search, because the transport case gives just the fixed start of its text; what
    // follows depends on the connection error.
    EXPECT_NE(diagnostics.find("运行时安全围栏暂时不可用，将复用当前成员执行重试：" + text),
              std::string::npos)
        << diagnostics;
  }
}

TEST_F(AuthorizeRuntimeTest, FinalFailures) {
  struct Case {
    ScriptedResponse answer;
    RunFailure expected;
  };
  // A stale fence on a 409 releases the run, while the other two are created as failures of the
  // authorization itself. An unreadable body under a 200 is final too and must not be mistaken for
  // a passing fault.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE","detail":"moved"})"),
       RunFailure::release("CONTROL_PLANE_UNAVAILABLE",
                           "运行时安全围栏授权失败：HTTP 409（EXECUTION_STALE_FENCE）：moved")},
      {ScriptedResponse::json(400, R"({"code":"EXECUTION_TRANSACTION_RETRY_EXHAUSTED"})"),
       RunFailure::create(
           "RUNTIME_GUARDRAIL_AUTHORIZATION_FAILED",
           "运行时安全围栏授权失败：HTTP 400（EXECUTION_TRANSACTION_RETRY_EXHAUSTED）")},
      {ScriptedResponse::text(200, "not json"),
       RunFailure::create("RUNTIME_GUARDRAIL_AUTHORIZATION_FAILED",
                          "运行时安全围栏响应无效：响应不是有效 JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.message);
    cp_.server.enqueue(c.answer);
    const auto result = authorize();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_EQ(cp_.server.requests().size(), cases.size());  // none retried
}

TEST_F(AuthorizeRuntimeTest, RenewsAtLeastTwoSecondsApartWhileRetrying) {
  // Twelve failures and one allow make the 13 calls expected below. The twelve waits add up to 433
  // + 546 + 1230 + 9 × 2000 = 20,209 ms, room for well over four renewals.
  std::vector<ScriptedResponse> answers(12, ScriptedResponse::json(503, "{}"));
  answers.push_back(ScriptedResponse::json(200, std::string(kAllow)));
  script(answers, ScriptedResponse::json(200, "{}"));
  ::testing::internal::CaptureStderr();
  const auto result = authorize();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_EQ(guardrail_calls_, 13U);
  // Waits of 433, 546, 1230 and then 2000 ms: the first renewal falls after the third wait.
  ASSERT_GE(keepalive_ms_.size(), 4U);
  // The first two waits reach 979 ms and the third 2209 ms, so this is where the two-second mark
  // is first passed.
  EXPECT_GE(keepalive_ms_[0] - 1'000'000, 2000);
  for (std::size_t i = 1; i < keepalive_ms_.size(); ++i) {
    EXPECT_GE(keepalive_ms_[i] - keepalive_ms_[i - 1], 2000);
  }
}

TEST_F(AuthorizeRuntimeTest, ASlowFirstCallRenewsBeforeItsFirstWait) {
  // The 2000 ms spent in the first call already makes a renewal due. It must go out before the
  // wait, and the 433 ms wait that follows is too short to bring a second one, hence exactly three
  // requests.
  script({ScriptedResponse::json(503, "{}"), ScriptedResponse::json(200, std::string(kAllow))},
         ScriptedResponse::json(200, "{}"), 2000);
  ::testing::internal::CaptureStderr();
  const auto result = authorize();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  const auto requests = cp_.server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_TRUE(is_guardrail(requests[0]));
  EXPECT_TRUE(is_keepalive(requests[1]));
  EXPECT_EQ(requests[1].body, R"({"fencingToken":7,"maxConcurrent":1})");
  EXPECT_TRUE(is_guardrail(requests[2]));
}

TEST_F(AuthorizeRuntimeTest, ARefusedRenewalEndsTheWait) {
  // The slow first call makes the renewal due at once, and the 409 says the lease has moved on.
  script({ScriptedResponse::json(503, "{}")},
         ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE","detail":"moved"})"), 2000);
  ::testing::internal::CaptureStderr();
  const auto result = authorize();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "CONTROL_PLANE_UNAVAILABLE");
  EXPECT_FALSE(result.error().reportable);
  EXPECT_TRUE(result.error().message.starts_with("安全围栏重试期间租约已失效："))
      << result.error().message;
  // No guardrail call may follow a refused renewal, although the script would have gone on
  // answering 503.
  EXPECT_EQ(guardrail_calls_, 1U);
}

TEST_F(AuthorizeRuntimeTest, FailingRenewalsEndTwentyFiveSecondsAfterTheCallBegan) {
  // Both kinds of request fail for good, so the renewal window is what ends the loop.
  script({ScriptedResponse::json(503, "{}")}, ScriptedResponse::json(503, "{}"));
  ::testing::internal::CaptureStderr();
  const auto result = authorize();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "CONTROL_PLANE_UNAVAILABLE");
  EXPECT_FALSE(result.error().reportable);
  EXPECT_TRUE(result.error().message.starts_with("安全围栏重试期间续约超过安全窗口仍未确认："))
      << result.error().message;
  // The last renewal is the first one 25 s or more after the start.
  ASSERT_GE(keepalive_ms_.size(), 2U);
  // The window is measured from the start of the call and checked against renewals: the summed
  // waits step from 24,209 to 26,209 ms, so the end comes at the first renewal past 25,000 and not
  // on it exactly.
  EXPECT_GE(keepalive_ms_.back() - 1'000'000, 25'000);
  EXPECT_LT(keepalive_ms_[keepalive_ms_.size() - 2] - 1'000'000, 25'000);
  EXPECT_NE(diagnostics.find("RUNTIME_GUARDRAIL_RENEW_RETRY"), std::string::npos);
  EXPECT_NE(diagnostics.find("安全围栏重试期间续约暂时失败，将继续重试："), std::string::npos);
}

// The flag is looked at before the first request, not just between retries, so a runner that is
// shutting down opens no new authorization.
TEST_F(AuthorizeRuntimeTest, AStopFlagAlreadySetSendsNothing) {
  stop_ = true;
  const auto result = authorize();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RunFailure::release("CONTROL_PLANE_UNAVAILABLE",
                                                "daemon 正在关闭，已停止等待运行时安全围栏授权"));
  EXPECT_TRUE(cp_.server.requests().empty());
}

TEST_F(AuthorizeRuntimeTest, LongContentIsCutOnTheWire) {
  cp_.server.enqueue(ScriptedResponse::json(200, std::string(kAllow)));
  auto action = RuntimeGuardrailAction::capability_only("content.external_instruction");
  // One byte per character, so 40,000 is cut to 32,768 whether bytes or characters are counted;
  // this test does not settle how a multi-byte character at the cut is treated.
  action.content = std::string(40000, 'c');
  ASSERT_TRUE(authorize_runtime(cp_.client, lease_, action, stop_, clock_));
  const auto body = json::parse(cp_.server.requests().at(0).body).value();
  EXPECT_EQ(body.at("action").at("content"), std::string(32768, 'c'));
}

TEST(RuntimeGuardrailRetryDelay, JitteredBackOffVectors) {
  // The explicit length 6 keeps the four zero bytes; built from the literal alone, the string
  // would end at the first of them, and the hash would differ.
  EXPECT_EQ(siphash13(std::string("a\xff\0\0\0\0", 6)), 0x5f26bc572412cce5ULL);
  // Delays grow with the retry number up to 2000 ms, and the largest 32-bit number must still give
  // 2000 instead of overflowing. The id spreads runs apart: retry 0 waits 433 ms for "a" and 264
  // ms for the longer id.
  const std::vector<std::tuple<std::string, std::uint32_t, long long>> cases = {
      {"a", 0, 433},
      {"a", 1, 546},
      {"a", 2, 1230},
      {"a", 3, 2000},
      {"a", 4294967295U, 2000},
      {"0190f0c2-aaaa-7bbb-8ccc-0123456789ab", 0, 264},
  };
  for (const auto& [attempt, n, ms] : cases) {
    SCOPED_TRACE(attempt + " " + std::to_string(n));
    EXPECT_EQ(runtime_guardrail_retry_delay(attempt, n), milliseconds(ms));
  }
}

TEST(PreauthorizationActions, BlankBriefAndTwoHostsOnTheWire) {
  FakeControlPlane cp;
  cp.server.set_handler(
      [](const RecordedRequest&) { return ScriptedResponse::json(200, std::string(kAllow)); });
  control_plane::ClaimedLease lease;
  lease.attempt_id = "a";
  lease.fencing_token = 7;
  std::atomic<bool> stop{false};
  // A brief of nothing but whitespace is replaced by the default text below. No clock is passed,
  // which leaves authorize_runtime on its default; each request is allowed at once, so no wait
  // arises.
  for (const auto& action : preauthorization_actions(" \n\t", {"api.one", "two:8443"})) {
    ASSERT_TRUE(authorize_runtime(cp.client, lease, action, stop));
  }
  const std::string text = "请检查当前仓库工作区并完成分配的任务。";
  // Bodies are compared as exact text, so the key order and the empty fields are part of what is
  // pinned: leaving out an empty field would fail the test.
  const auto body = [](const std::string& fields) {
    return R"({"action":{)" + fields + R"(},"fencingToken":7})";
  };
  const std::vector<std::string> expected = {
      body(
          R"("capability":"content.external_instruction","checkpoint":"","content":")" + text +
          R"(","destination":"","fileOperation":"","filePath":"","networkTarget":"",)"
          R"("payloadParts":["body"],"registeredTool":true,"source":"external-message","tool":"")"),
      body(R"("capability":"sensitive_data.exposure","checkpoint":"external-model","content":")" +
           text +
           R"(","destination":"","fileOperation":"","filePath":"","networkTarget":"",)"
           R"("payloadParts":["body"],"registeredTool":true,"source":"","tool":"")"),
      body(R"("capability":"network.call","checkpoint":"","content":"","destination":"",)"
           R"("fileOperation":"","filePath":"","networkTarget":"https://api.one",)"
           R"("payloadParts":["body"],"registeredTool":true,"source":"","tool":"")"),
      body(R"("capability":"network.call","checkpoint":"","content":"","destination":"",)"
           R"("fileOperation":"","filePath":"","networkTarget":"https://two:8443",)"
           R"("payloadParts":["body"],"registeredTool":true,"source":"","tool":"")"),
      body(R"("capability":"external.send","checkpoint":"","content":")" + text +
           R"(","destination":"external-api","fileOperation":"","filePath":"",)"
           R"("networkTarget":"","payloadParts":["body"],"registeredTool":true,"source":"",)"
           R"("tool":"")"),
  };
  const auto requests = cp.server.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, "/v1/tenants/t-1/runners/r-1/attempts/a/guardrails:authorize");
    EXPECT_EQ(requests[i].body, expected[i]);
  }
  // A brief with content is sent untrimmed.
  EXPECT_EQ(preauthorization_actions(" do it ", {})[0].content, " do it ");
  // Without hosts the network calls drop out: the five above less two.
  EXPECT_EQ(preauthorization_actions(" do it ", {}).size(), 3U);
}

// Sets up one tool check for a Read of one path; each test varies the provider, the brief or the
// server's answers.
class SquadSummaryVerdictTest : public ::testing::Test {
 protected:
  SquadSummaryVerdictTest() {
    lease_.attempt_id = "a";
    lease_.fencing_token = 7;
    run_.workspace_dir = "/nonexistent-workspace";
    event_.tool = "Read";
    // Differs from the path list on purpose of the check: the file path sent must be notes.md from
    // paths, not the one inside the raw input.
    event_.input = R"({"path":"ignored"})";
    event_.paths = {"notes.md"};
    event_.request_id = 4;
  }
  std::expected<void, RunFailure> verdict(providers::adapter::ProviderKind kind,
                                          std::string_view brief) {
    return tool_guardrail_check_verdict(cp_.client, lease_, kind, brief, event_, run_, stop_);
  }

  FakeControlPlane cp_;
  control_plane::ClaimedLease lease_;
  providers::adapter::RunningProvider run_;
  providers::adapter::ToolGuardrailCheck event_;
  std::atomic<bool> stop_{false};
};

TEST_F(SquadSummaryVerdictTest, OnlyADvAgentSummaryTaskMayAsk) {
  using providers::adapter::ProviderKind;
  const std::string summary_brief = std::string(kSquadSummaryBriefPrefix) + "汇总";
  // Each case breaks one condition: the wrong provider with a proper brief, a space before the
  // prefix, and a brief without it. The prefix must therefore stand at the very start, and the
  // refusal comes before any request.
  for (const auto& [kind, brief] : std::vector<std::pair<ProviderKind, std::string>>{
           {ProviderKind::kCodex, summary_brief},
           {ProviderKind::kDvAgent, " " + summary_brief},
           {ProviderKind::kDvAgent, "other"}}) {
    SCOPED_TRACE(brief);
    const auto result = verdict(kind, brief);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RunFailure::create("RUNTIME_GUARDRAIL_AUTHORIZATION_FAILED",
                                                 "当前执行不支持汇总工具预检"));
  }
  EXPECT_TRUE(cp_.server.requests().empty());
}

TEST_F(SquadSummaryVerdictTest, EveryActionIsAskedAsThePreflight) {
  using providers::adapter::ProviderKind;
  const std::string brief = std::string(kSquadSummaryBriefPrefix) + "汇总";
  struct Case {
    std::vector<std::string> answers;
    std::optional<RunFailure> expected;
    std::size_t requests;
  };
  const std::string deny_summary =
      R"({"decision":"DENY","reason":"not now","reasonCode":"SQUAD_SUMMARY_TOOL_DENIED"})";
  const std::string deny_other = R"({"decision":"DENY","reason":"never","reasonCode":"POLICY"})";
  // The first action is the tool call itself, the second the file it reads. A refusal of the first
  // stops there, with one request; a refusal of the second comes after two. Either refusal becomes
  // a release, with the summary code kept and another reason code turned into
  // SECURITY_POLICY_REJECTED.
  const std::vector<Case> cases = {
      {{std::string(kAllow), std::string(kAllow)}, std::nullopt, 2},
      {{deny_summary}, RunFailure::release("SQUAD_SUMMARY_TOOL_DENIED", "not now"), 1},
      {{std::string(kAllow), deny_other},
       RunFailure::release("SECURITY_POLICY_REJECTED", "never"),
       2},
  };
  // The server's record grows across cases, so this marks where the current case begins: 0, then
  // 2, then 3.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.back());
    for (const auto& answer : c.answers) cp_.server.enqueue(ScriptedResponse::json(200, answer));
    const auto result = verdict(ProviderKind::kDvAgent, brief);
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result);
    }
    const auto requests = cp_.server.requests();
    ASSERT_EQ(requests.size(), seen + c.requests);
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto action = json::parse(requests[i].body).value().at("action");
      EXPECT_EQ(action.at("source"), "squad-summary-tool-preflight");
      EXPECT_EQ(action.at("tool"), "Read");
    }
    EXPECT_EQ(json::parse(requests[seen].body).value().at("action").at("capability"),
              "tool.execute");
    // When the first action is refused there is no second request, and reading index seen + 1
    // would run past the end.
    if (c.requests == 2) {
      const auto read = json::parse(requests[seen + 1].body).value().at("action");
      EXPECT_EQ(read.at("capability"), "filesystem.read");
      EXPECT_EQ(read.at("filePath"), "notes.md");
    }
    seen = requests.size();
  }
}

}  // namespace
}  // namespace dravon::execution_loop
