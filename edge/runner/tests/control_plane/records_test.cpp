/*
 * Checks the readers that turn JSON answers of the control plane into typed records, or into a
 * fixed Chinese error text when the answer cannot be used. A test feeds literal bodies to one
 * reader and compares the value or the exact error, with ok and error_of unwrapping the result.
 * Together the cases show which members are required, which fall back to a default when absent or
 * of the wrong type, and which fault is reported when there are several. The last test covers a
 * plain factory that reads no JSON.
 */
#include "control_plane/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravon::control_plane {
namespace {

constexpr std::string_view kIdA = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr std::string_view kIdB = "BBBBBBBB-0000-0000-0000-000000000002";

// Adds the JSON quotes but escapes nothing, so it suits ids without quotes or backslashes.
std::string quoted(std::string_view id) { return "\"" + std::string(id) + "\""; }

// The value of a successful result (a default value after a recorded failure).
template <typename T>
T ok(const std::expected<T, std::string>& result) {
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one. When T is an optional, the default value equals nullopt,
  // so this recorded failure is what keeps a refused body from passing as an expected nullopt.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result ? *result : T{};
}

// Calling error() on a successful result is undefined, so success is given a marker text that
// matches none of the expected errors and shows up in the failure output.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<success>") : result.error();
}

// A new session yields nullopt even when the body carries a sessionId. For RESUME the id is
// required and must not be empty, but it is returned as sent, spaces included.
TEST(SessionDecision, NewResumeAndRefusals) {
  EXPECT_EQ(ok(read_session_decision(R"({"decision":"NEW_SESSION","sessionId":"s"})")),
            std::nullopt);
  EXPECT_EQ(ok(read_session_decision(R"({"decision":"RESUME","sessionId":" s1 "})")), " s1 ");
  // The array body is valid JSON without a decision, so it gets the unknown-decision text and not
  // the invalid-JSON one. Decisions are compared case-sensitively.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"nope", "会话恢复响应不是有效 JSON"},
      {R"({"decision":"RESUME","sessionId":""})", "会话恢复响应缺少 sessionId"},
      {R"({"decision":"RESUME","sessionId":5})", "会话恢复响应缺少 sessionId"},
      {R"({"decision":"RESUME"})", "会话恢复响应缺少 sessionId"},
      {R"({"decision":"resume","sessionId":"s"})", "会话恢复响应包含未知决策"},
      {R"({"decision":1})", "会话恢复响应包含未知决策"},
      {R"([])", "会话恢复响应包含未知决策"},
  };
  for (const auto& [body, text] : refusals) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_of(read_session_decision(body)), text);
  }
}

TEST(ExecutionStatus, ActiveOrNotOrUnknown) {
  // Compared with EXPECT_EQ because the result wraps a bool: EXPECT_TRUE on it would only ask
  // whether reading succeeded, and would accept a successful false as well.
  EXPECT_EQ(read_execution_status(R"({"status":"ACTIVE"})"), true);
  // These three are successful answers meaning not active. A status outside the known set is an
  // error instead, so a caller cannot mistake it for an execution that has ended.
  for (const char* no : {"STALE", "MISSING", "TERMINAL"}) {
    EXPECT_EQ(read_execution_status(std::string(R"({"status":")") + no + "\"}"), false);
  }
  EXPECT_EQ(error_of(read_execution_status(R"({"status":"PAUSED"})")),
            "执行状态观察响应包含未知状态");
  EXPECT_EQ(error_of(read_execution_status(R"({"status":"active"})")),
            "执行状态观察响应包含未知状态");
  EXPECT_EQ(error_of(read_execution_status(R"({})")), "执行状态观察响应包含未知状态");
  EXPECT_EQ(error_of(read_execution_status("ACTIVE")), "执行状态观察响应不是有效 JSON");
}

TEST(ApprovalAnswers, IdsDecisionsAndSuspension) {
  // An empty approval id is accepted, unlike an empty session id. A wrong type and a body that is
  // not JSON share one error text here.
  EXPECT_EQ(read_approval_id(R"({"approvalId":""})"), "");
  EXPECT_EQ(error_of(read_approval_id(R"({"approvalId":7})")), "审批请求响应缺少 approvalId");
  EXPECT_EQ(error_of(read_approval_id("x")), "审批请求响应缺少 approvalId");

  // The status is required and kept as sent, leading space included; a reason of the wrong type
  // becomes an empty string.
  EXPECT_EQ(read_approval_decision(R"({"status":" approved","reason":5})"),
            (ApprovalDecision{.status = " approved", .reason = ""}));
  // An overlong reason is cut, not refused: of 3000 letters the first 2000 remain and the decision
  // still stands.
  const auto long_reason =
      read_approval_decision(R"({"status":"DENIED","reason":")" + std::string(3000, 'r') + "\"}");
  ASSERT_TRUE(long_reason);
  EXPECT_EQ(long_reason->reason, std::string(2000, 'r'));
  EXPECT_EQ(error_of(read_approval_decision("{")), "审批状态响应缺少 status");
  EXPECT_EQ(error_of(read_approval_decision(R"({"status":null})")), "审批状态响应缺少 status");

  EXPECT_EQ(read_suspended(R"({"suspended":true})", "bad"), true);
  // Only the JSON literal true counts as suspended. The string "true" and a missing member both
  // read as false without an error.
  EXPECT_EQ(read_suspended(R"({"suspended":"true"})", "bad"), false);
  EXPECT_EQ(read_suspended(R"({})", "bad"), false);
  // The error text is supplied by the caller and comes back unchanged when the body does not
  // parse; an empty body is not JSON.
  EXPECT_EQ(error_of(read_suspended("", "审批等待挂起响应无效")), "审批等待挂起响应无效");
}

TEST(HumanRequestAnswers, StatusResponseAndResumeMode) {
  EXPECT_EQ(read_request_id(R"({"requestId":"r-1"})"), "r-1");
  EXPECT_EQ(error_of(read_request_id(R"({})")), "人工请求响应缺少 requestId");

  // Status is the one required member. A missing response stays nullopt and a missing resumeMode
  // becomes RESUME_SESSION.
  EXPECT_EQ(read_human_request_status(R"({"status":"PENDING"})"),
            (HumanRequestStatus{
                .status = "PENDING", .response = std::nullopt, .resume_mode = "RESUME_SESSION"}));
  // An empty resumeMode is a value in its own right and does not trigger the default, whereas the
  // number in the next case does.
  EXPECT_EQ(read_human_request_status(R"({"status":"RESOLVED","response":"好","resumeMode":""})"),
            (HumanRequestStatus{.status = "RESOLVED", .response = "好", .resume_mode = ""}));
  EXPECT_EQ(read_human_request_status(R"({"status":"X","response":1,"resumeMode":2})"),
            (HumanRequestStatus{
                .status = "X", .response = std::nullopt, .resume_mode = "RESUME_SESSION"}));
  EXPECT_EQ(error_of(read_human_request_status("<")), "人工请求状态响应不是有效 JSON");
  EXPECT_EQ(error_of(read_human_request_status(R"({"status":1})")), "人工请求状态响应缺少 status");
}

TEST(SourceFence, MustBeAnIntegerBelowTheCurrentToken) {
  // Zero is valid and means there is no source fence. Otherwise the fence must be lower than the
  // second argument: with 7, a 6 is returned while 7 and 8 are refused.
  EXPECT_EQ(ok(read_source_fence(R"({"sourceFence":0})", 7)), std::nullopt);
  EXPECT_EQ(ok(read_source_fence(R"({"sourceFence":6})", 7)), 6u);
  // The forms 6.0 and 6e0 equal an allowed value, but JSON parses them as floating point, and only
  // numbers written as integers are taken.
  for (const char* body : {R"({"sourceFence":7})", R"({"sourceFence":8})", R"({"sourceFence":-1})",
                           R"({"sourceFence":2.5})", R"({"sourceFence":6.0})",
                           R"({"sourceFence":6e0})", R"({"sourceFence":"6"})", R"({})", "x"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_of(read_source_fence(body, 7)), "人工等待检查点的执行代次无效");
  }
}

// This reader has no error result: a body that does not parse, a missing member or another letter
// case all give false.
TEST(UsageAnswer, UnpricedOnlyWhenSaidSo) {
  EXPECT_TRUE(read_unpriced(R"({"pricingStatus":"UNPRICED"})"));
  EXPECT_FALSE(read_unpriced(R"({"pricingStatus":"unpriced"})"));
  EXPECT_FALSE(read_unpriced("ok"));
  EXPECT_FALSE(read_unpriced(R"({})"));
}

TEST(GuardrailAnswer, DecisionRequiredOtherMembersDefaulted) {
  const auto deny = read_guardrail_authorization(R"({"decision":"DENY"})");
  ASSERT_TRUE(deny);
  EXPECT_EQ(*deny, (RuntimeGuardrailAuthorization{.decision = GuardrailDecision::kDeny,
                                                  .policy_version = 0,
                                                  .enforcing = false,
                                                  .reason = "安全围栏未提供原因",
                                                  .reason_code = "POLICY_REASON_UNSPECIFIED",
                                                  .reason_params = json::Json::object()}));

  // Members that are present replace the defaults even when empty, as the reason shows. The reason
  // parameters may be an array although their default is an object.
  const auto full = read_guardrail_authorization(
      R"({"decision":"APPROVAL_REQUIRED","policyVersion":12,"enforcing":true,"reason":"",)"
      R"("reasonCode":"R","reasonParams":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (RuntimeGuardrailAuthorization{.decision = GuardrailDecision::kApprovalRequired,
                                                  .policy_version = 12,
                                                  .enforcing = true,
                                                  .reason = "",
                                                  .reason_code = "R",
                                                  .reason_params = json::Json::array({1})}));

  // A negative or fractional policy version falls back to 0 and leaves the decision intact, so a
  // bad version does not block an ALLOW.
  for (const char* body : {R"({"decision":"ALLOW","policyVersion":-1})",
                           R"({"decision":"ALLOW","policyVersion":1.5})"}) {
    const auto allow = read_guardrail_authorization(body);
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->decision, GuardrailDecision::kAllow);
    EXPECT_EQ(allow->policy_version, 0u);
  }
  EXPECT_EQ(read_guardrail_authorization(R"({"decision":"Allow"})").error(), "响应包含未知决定");
  EXPECT_EQ(read_guardrail_authorization(R"({})").error(), "响应包含未知决定");
  EXPECT_EQ(read_guardrail_authorization("no").error(), "响应不是有效 JSON");
}

TEST(DelegationHandoffAnswer, ConfirmedCountsInRange) {
  // When confirmed is false the counts are not examined, so the string in delegationCount does no
  // harm and the result is nullopt.
  EXPECT_EQ(ok(read_delegation_handoff(R"({"confirmed":false,"delegationCount":"x"})")),
            std::nullopt);
  // A missing historyVerified reads as false; it is the only member of a confirmed answer shown
  // here to have a default.
  EXPECT_EQ(
      ok(read_delegation_handoff(R"({"confirmed":true,"delegationCount":3,"failedCount":1})")),
      (DelegationHandoffEvidence{
          .history_verified = false, .delegation_count = 3, .failed_count = 1}));
  // The upper edge of the range: 100 delegations are allowed, and all of them may have failed.
  EXPECT_EQ(
      ok(read_delegation_handoff(
          R"({"confirmed":true,"delegationCount":100,"failedCount":100,"historyVerified":true})")),
      (DelegationHandoffEvidence{
          .history_verified = true, .delegation_count = 100, .failed_count = 100}));
  // A confirmed answer needs a delegation count from 1 to 100 and a failed count no larger than
  // it, so 0, 101 and 3 failures out of 2 are refused. Leaving out failedCount or confirmed is
  // also an error, as is a confirmed that is a string.
  for (const char* body :
       {R"({"confirmed":true,"delegationCount":0,"failedCount":0})",
        R"({"confirmed":true,"delegationCount":101,"failedCount":0})",
        R"({"confirmed":true,"delegationCount":2,"failedCount":3})",
        R"({"confirmed":true,"delegationCount":2})", R"({"delegationCount":2,"failedCount":0})",
        R"({"confirmed":"false"})", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_of(read_delegation_handoff(body)), "委派证据响应无效");
  }
}

TEST(DelegationProgressAnswer, ElementsCheckedInOrderIdsSorted) {
  const auto list = read_delegation_progress(
      "[{\"delegationId\":\"d1\",\"attemptId\":5,\"state\":\"RUNNING\",\"summary\":\"s\","
      "\"artifactIds\":[" +
      quoted(kIdB) + "," + quoted(kIdA) +
      "]},"
      "{\"delegationId\":\"d2\",\"attemptId\":\"a2\",\"state\":\"FAILED\",\"summary\":\"\","
      "\"failureCode\":\"F\",\"artifactIds\":[]}]");
  // Stops the test here on failure, since the lines below dereference the list; the size check
  // then guards the indexing.
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // Byte order: upper-case hex sorts before lower-case.
  EXPECT_EQ((*list)[0].artifact_ids,
            (std::vector<std::string>{std::string(kIdB), std::string(kIdA)}));
  // The first element sent the number 5 as attemptId. An optional member of the wrong type counts
  // as absent and does not refuse the list.
  EXPECT_EQ((*list)[0].attempt_id, std::nullopt);
  EXPECT_EQ((*list)[1].attempt_id, "a2");
  EXPECT_EQ((*list)[1].failure_code, "F");
  // No delegations is a success with an empty list, not an error.
  EXPECT_EQ(read_delegation_progress("[]"), std::vector<DelegationProgress>());

  // Each row has a single fault, so the text tells which check caught it: the list itself, the
  // shape of an element, an artifact id, or a text field. The long id is refused because its last
  // group has 11 digits instead of 12. A null summary is refused, while the empty one above was
  // accepted.
  const std::pair<std::string, std::string_view> refusals[] = {
      {"{}", "下级执行状态响应无效"},
      {"nope", "下级执行状态响应无效"},
      {R"([1])", "下级成果证据无效"},
      {R"([{"delegationId":"d","state":"s","summary":"s"}])", "下级成果证据无效"},
      {R"([{"delegationId":"d","state":"s","summary":"s","artifactIds":["aaaaaaaa-0000-0000-0000-00000000001"]}])",
       "下级成果标识无效"},
      {R"([{"delegationId":"d","state":"s","summary":"s","artifactIds":[1]}])", "下级成果标识无效"},
      {R"([{"state":"s","summary":"s","artifactIds":[]}])", "下级执行状态字段无效"},
      {R"([{"delegationId":"d","summary":"s","artifactIds":[]}])", "下级执行状态字段无效"},
      {R"([{"delegationId":"d","state":"s","summary":null,"artifactIds":[]}])",
       "下级执行状态字段无效"},
  };
  for (const auto& [body, text] : refusals) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_of(read_delegation_progress(body)), text);
  }
}

TEST(DelegationProgress, ListsCompareFieldByField) {
  const DelegationProgress a{.delegation_id = "d",
                             .attempt_id = std::nullopt,
                             .state = "s",
                             .summary = "",
                             .failure_code = std::nullopt,
                             .artifact_ids = {}};
  DelegationProgress b = a;
  EXPECT_EQ(std::vector{a}, std::vector{b});
  // An attempt id that is empty differs from one that is absent, so equality must not treat the
  // two as the same.
  b.attempt_id = "";
  EXPECT_NE(std::vector{a}, std::vector{b});
  EXPECT_NE(std::vector{a}, (std::vector{a, a}));
}

TEST(DeliveredArtifactsAnswer, CountFirstThenIds) {
  // The closing bracket is left off so that one more id can be appended below to pass the limit.
  std::string two_hundred = "[";
  for (int i = 0; i < 200; ++i) two_hundred += (i == 0 ? "" : ",") + quoted(kIdA);
  // The limit of 200 counts entries, not distinct ids: the same id repeated 200 times is accepted
  // and nothing is merged.
  EXPECT_EQ(read_delivered_artifact_ids(two_hundred + "]")->size(), 200u);
  // The 201st entry is itself a valid id, so the refusal comes from the count, though it carries
  // the same text as a malformed id.
  EXPECT_EQ(error_of(read_delivered_artifact_ids(two_hundred + "," + quoted(kIdA) + "]")),
            "产物证据标识无效");
  // An element that is not a string makes the whole response invalid; a string of the wrong form,
  // such as the underscore in the next case, gets the id text.
  EXPECT_EQ(error_of(read_delivered_artifact_ids("[" + quoted(kIdA) + ",1]")), "产物证据响应无效");
  EXPECT_EQ(error_of(read_delivered_artifact_ids(R"(["aaaaaaaa_0000-0000-0000-000000000001"])")),
            "产物证据标识无效");
  EXPECT_EQ(error_of(read_delivered_artifact_ids("{}")), "产物证据响应无效");
  EXPECT_EQ(read_delivered_artifact_ids("[" + quoted(kIdB) + "," + quoted(kIdA) + "]"),
            (std::vector<std::string>{std::string(kIdB), std::string(kIdA)}));
}

TEST(ExistingArtifactDeliveryAnswer, ChecksInOrder) {
  const std::string artifact = R"({"id":)" + quoted(kIdA) + R"(,"fileName":"报告.pdf"})";
  const auto ready = read_existing_artifact_delivery(
      R"({"requested":true,"status":"READY","artifacts":[)" + artifact + "]}");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, (ExistingArtifactDelivery{
                        .requested = true,
                        .status = "READY",
                        .artifacts = {{.id = std::string(kIdA), .file_name = "报告.pdf"}}}));
  // An empty file list is valid when nothing was requested; the refusals below show that READY
  // needs at least one file.
  EXPECT_TRUE(read_existing_artifact_delivery(
      R"({"requested":false,"status":"NOT_REQUESTED","artifacts":[]})"));

  std::string twenty_one;
  // Copies of one valid artifact, so the number of entries is the only thing wrong with that list.
  for (int i = 0; i < 21; ++i) twenty_one += (i == 0 ? "" : ",") + artifact;
  const std::string long_name(4097, 'n');
  // Some rows hold two faults and so fix the order of checks. The id "x" without a file name
  // reports the missing name, so presence is tested before the form of the id. READY with no files
  // but without requested reports the missing member, so the match between status and evidence is
  // tested later.
  const std::pair<std::string, std::string_view> refusals[] = {
      {"x", "已有成果核验响应无效"},
      {R"({"status":"READY","artifacts":[]})", "已有成果核验缺少请求状态"},
      {R"({"requested":true,"artifacts":[]})", "已有成果核验缺少状态"},
      {R"({"requested":true,"status":"ready","artifacts":[]})", "已有成果核验状态无效"},
      {R"({"requested":true,"status":"READY"})", "已有成果核验缺少文件列表"},
      {R"({"requested":true,"status":"AMBIGUOUS","artifacts":[)" + twenty_one + "]}",
       "已有成果候选超过上限"},
      {R"({"requested":true,"status":"AMBIGUOUS","artifacts":[{"fileName":"f"}]})",
       "已有成果缺少文件标识"},
      {R"({"requested":true,"status":"AMBIGUOUS","artifacts":[{"id":"x"}]})", "已有成果缺少文件名"},
      {R"({"requested":true,"status":"AMBIGUOUS","artifacts":[{"id":"x","fileName":"f"}]})",
       "已有成果文件标识或名称无效"},
      {R"({"requested":true,"status":"AMBIGUOUS","artifacts":[{"id":)" + quoted(kIdA) +
           R"(,"fileName":")" + long_name + "\"}]}",
       "已有成果文件标识或名称无效"},
      {R"({"requested":true,"status":"READY","artifacts":[]})", "已有成果核验缺少有效证据"},
      {R"({"requested":false,"status":"READY","artifacts":[)" + artifact + "]}",
       "已有成果核验缺少有效证据"},
  };
  for (const auto& [body, text] : refusals) {
    // The row is labelled by its error text because some bodies are very long, one holding a file
    // name of 4097 letters.
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(read_existing_artifact_delivery(body)), text);
  }
}

TEST(GuardrailAction, CapabilityOnly) {
  // An action that names just a capability still counts as a registered tool and lists "body" as
  // its single payload part; its other text members stay empty.
  const auto action = RuntimeGuardrailAction::capability_only("network.egress");
  EXPECT_EQ(action.capability, "network.egress");
  EXPECT_TRUE(action.registered_tool);
  EXPECT_EQ(action.payload_parts, std::vector<std::string>{"body"});
  EXPECT_TRUE(action.tool.empty() && action.file_path.empty() && action.content.empty() &&
              action.source.empty() && action.checkpoint.empty());
}

}  // namespace
}  // namespace dravon::control_plane
