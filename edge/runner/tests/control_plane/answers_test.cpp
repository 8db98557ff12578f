// Every route against the same set of answers from the control plane, and what the client
// makes of each.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_plane/client.hpp"
#include "control_plane/test_support.hpp"

namespace dravon::control_plane::test {
namespace {

// An id in UUID form, used by both artifact rows of the last test so that their 200 bodies carry
// the same single artifact.
constexpr std::string_view kArtifact = "aaaaaaaa-0000-0000-0000-000000000001";

// The answers every route meets; a route's own 200 answer comes from its row.
enum Answer { k200, k404, k405, k409, k429, k503, kNotJson, kTransport, kAnswerCount };

// The error bodies differ in shape so that each way of reading a failure is met: code with detail,
// an empty body, code with detail and trace id, code alone, and code and message nested under
// "error". `ok_body` is used for k200 alone; the other answers are the same for each route.
ScriptedResponse answer(Answer which, const std::string& ok_body) {
  switch (which) {
    case k200:
      return ScriptedResponse::json(200, ok_body);
    case k404:
      return ScriptedResponse::json(404, R"({"code":"NOT_FOUND","detail":"no route"})");
    case k405:
      return ScriptedResponse::text(405, "");
    case k409:
      return ScriptedResponse::json(
          409, R"({"code":"EXECUTION_STALE_FENCE","detail":"fence moved","traceId":"t-1"})");
    case k429:
      return ScriptedResponse::json(429, R"({"code":"RATE_LIMITED"})");
    case k503:
      return ScriptedResponse::json(503, R"({"error":{"code":"UPSTREAM","message":"busy"}})");
    case kNotJson:
      // The status is 200 here, so a route that needs nothing from the body expects success, while
      // one that has to parse it expects a failure of its own.
      return ScriptedResponse::text(200, "not json");
    // Both leave the switch for the return below, which closes the connection unanswered.
    // kAnswerCount is the size of the set, not an answer, and is named to cover the whole enum.
    case kTransport:
    case kAnswerCount:
      break;
  }
  return ScriptedResponse::close_without_answer();
}

using Outcomes = std::array<std::string, kAnswerCount>;

// Outcomes of a route that renders its failures with its context.
Outcomes rendered(const std::string& context, std::string ok, std::string not_json) {
  // The entries are positional and must stay in the order of Answer. The code goes in full-width
  // parentheses, then the detail, then the trace id, each left out when the body has none: 405 has
  // an empty body and shows its status alone, while 409 shows all three. A transport failure
  // carries no context.
  return {ok,
          "fail:" + context + "：HTTP 404（NOT_FOUND）：no route",
          "fail:" + context + "：HTTP 405",
          "fail:" + context + "：HTTP 409（EXECUTION_STALE_FENCE）：fence moved，traceId=t-1",
          "fail:" + context + "：HTTP 429（RATE_LIMITED）",
          "fail:" + context + "：HTTP 503（UPSTREAM）：busy",
          not_json,
          "fail:CLI_HTTP_CONNECTION_CLOSED"};
}

// Outcomes of a route whose failure shows the status alone.
Outcomes status_only(const std::string& context, std::string ok, std::string not_json) {
  // Filled by index rather than by position; the assignments below cover all eight slots, so none
  // is left as an empty string.
  Outcomes out;
  out[k200] = ok;
  const std::pair<Answer, const char*> statuses[] = {
      {k404, "404"}, {k405, "405"}, {k409, "409"}, {k429, "429"}, {k503, "503"}};
  // The code and detail of the body must not show up: a 409 for "释放租约失败" gives "fail:释放租约失败：HTTP
  // 409", though the answer carries EXECUTION_STALE_FENCE.
  for (const auto& [which, status] : statuses) out[which] = "fail:" + context + "：HTTP " + status;
  out[kNotJson] = not_json;
  out[kTransport] = "fail:CLI_HTTP_CONNECTION_CLOSED";
  return out;
}

// Outcomes of a report route: the typed failure with its authority.
Outcomes report(const std::string& http, const std::string& transport, std::string ok,
                std::string not_json) {
  // `http` and `transport` must end in their own "：", as no separator is added after them. 404,
  // 405 and 409 expect auth=1, while 429, 503 and a lost connection expect auth=0. Unlike
  // `rendered`, the text has neither the trace id of the 409 nor the nested code and message of
  // the 503.
  return {ok,
          "report:" + http + "HTTP 404（NOT_FOUND）：no route|auth=1",
          "report:" + http + "HTTP 405|auth=1",
          "report:" + http + "HTTP 409（EXECUTION_STALE_FENCE）：fence moved|auth=1",
          "report:" + http + "HTTP 429（RATE_LIMITED）|auth=0",
          "report:" + http + "HTTP 503|auth=0",
          not_json,
          "report:" + transport + "CLI_HTTP_CONNECTION_CLOSED|auth=0"};
}

// Outcomes of a lease route, as status, code, text and retry flag, with "-" for a missing status
// or code. The 503 has "-" as its code although its text shows UPSTREAM: a code nested under
// "error" reaches the text but not the code field. 429, 503 and a lost connection may be retried.
// A 200 that is not JSON is still "ok".
Outcomes lease(const std::string& context) {
  return {"ok",
          "lease:404|NOT_FOUND|" + context + "：HTTP 404（NOT_FOUND）：no route|retry=0",
          "lease:405|-|" + context + "：HTTP 405|retry=0",
          "lease:409|EXECUTION_STALE_FENCE|" + context +
              "：HTTP 409（EXECUTION_STALE_FENCE）：fence moved，traceId=t-1|retry=0",
          "lease:429|RATE_LIMITED|" + context + "：HTTP 429（RATE_LIMITED）|retry=1",
          "lease:503|-|" + context + "：HTTP 503（UPSTREAM）：busy|retry=1",
          "ok",
          "lease:-|-|CLI_HTTP_CONNECTION_CLOSED|retry=1"};
}

// One more answer for a single route, beyond the shared set, with the outcome expected of it.
struct Extra {
  ScriptedResponse response;
  std::string outcome;
};

// One row of a table: which client call to make, which of its requests gets the answer under test,
// and what must come out for each answer.
struct RouteCase {
  std::string name;
  // Requests whose "METHOD target" contains this text get the answer under test; any other
  // request (a follow-up of the route) is answered 200 with an empty object.
  std::string matches;
  // Sent for k200 alone; it has to hold what the route reads from a good answer.
  std::string ok_body;
  // Makes the call and flattens its result to one string, so that routes with different result
  // types fit in one table and compare the same way.
  std::function<std::string(const ControlPlaneClient&)> call;
  Outcomes outcomes;
  std::vector<Extra> extras;
};

// Each call gets a fresh control plane and client, so nothing an earlier answer left behind can
// change the outcome of the next.
std::string run(const RouteCase& route, const ScriptedResponse& response) {
  FakeControlPlane cp;
  // The handler holds `route` and `response` by reference; both outlive it, since the call is made
  // before this function returns.
  cp.server.set_handler([&](const RecordedRequest& request) {
    // A plain substring search, so `matches` has to be narrow enough to miss the follow-ups.
    // ":keepalive" leaves the PUT fallback to the answer below, while "DELETE " picks a request by
    // its method, whatever its target.
    if ((request.method + " " + request.target).find(route.matches) != std::string::npos) {
      return response;
    }
    // Lets a fallback succeed, which is why a route that has one can expect "ok" for a 404 or 405
    // on its first request.
    return ScriptedResponse::json(200, "{}");
  });
  return route.call(cp.client);
}

// Runs each route against the eight shared answers and then its own extras. The checks are EXPECT,
// so a mismatch is reported and the remaining answers are still tried.
void check(const std::vector<RouteCase>& routes) {
  // Labels for the failure trace, in the order of Answer; a new answer needs its label here as
  // well as its entry in the outcome lists.
  static constexpr const char* kNames[] = {"200", "404", "405",          "409",
                                           "429", "503", "200 not JSON", "transport failure"};
  for (const RouteCase& route : routes) {
    for (int which = 0; which < kAnswerCount; ++which) {
      // Names the route and the answer in a failure message, since the check below is the same
      // line for all of them. The trace ends with the iteration.
      SCOPED_TRACE(route.name + " answered " + kNames[which]);
      EXPECT_EQ(run(route, answer(static_cast<Answer>(which), route.ok_body)),
                route.outcomes[which]);
    }
    for (const Extra& extra : route.extras) {
      // Extras have no name, so status and body identify them in the trace.
      SCOPED_TRACE(route.name + " answered " + std::to_string(extra.response.status) + " " +
                   extra.response.body);
      EXPECT_EQ(run(route, extra.response), extra.outcome);
    }
  }
}

using R = ScriptedResponse;
// At namespace scope, so the lambdas in the tables can use it without capturing it.
const auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };

TEST(ControlPlaneAnswers, LeaseRoutes) {
  // A 200 is enough for a start to be confirmed, whatever its body: the not-JSON answer is "ok"
  // too. A 201 is not enough, as the row's extras show.
  Outcomes start = rendered("启动确认失败", "ok", "ok");
  start[k404] = "ok";  // STARTING event and plain renewal instead
  start[k405] = "ok";
  // The plain renewal row below keeps 404 and 405 as failures, because there the PUT itself gets
  // the answer under test and nothing is left to fall back on.
  Outcomes keep_alive = lease("续约失败");
  keep_alive[k404] = "ok";  // the PUT fallback is answered 200
  keep_alive[k405] = "ok";

  const std::vector<RouteCase> routes = {
      {"claim",
       "leases:claim",
       R"({"attemptId":"a-1","fencingToken":7,"signedManifest":"m"})",
       [](const ControlPlaneClient& c) {
         // No lease is a success of its own kind: a body of null, even with spaces around it, or
         // an empty one gives "ok:none", while a 204 is a failure. The k200 body gives "ok:a-1/7",
         // attempt id and fencing token.
         return describe(c.claim_wait(20, {"CODEX"}, 1000), [](const auto& lease) {
           return lease ? lease->attempt_id + "/" + std::to_string(lease->fencing_token)
                        : std::string("none");
         });
       },
       rendered("认领执行失败", "ok:a-1/7", "fail:认领响应不是有效 JSON"),
       {{R::no_content(), "fail:认领执行失败：HTTP 204"},
        {R::json(200, " null "), "ok:none"},
        {R::json(200, ""), "ok:none"},
        {R::json(401, R"({"code":"UNAUTHENTICATED"})"),
         "fail:认领执行失败：HTTP 401（UNAUTHENTICATED）"},
        {R::json(400, R"({"code":"RUNTIME_REGISTRATION_STATE_CHANGED"})"),
         "fail:认领执行失败：HTTP 400（RUNTIME_REGISTRATION_STATE_CHANGED）"}}},
      {"start",
       ":start",
       "{}",
       [](const ControlPlaneClient& c) { return describe(c.start("a-1", 7)); },
       start,
       {{R::json(201, "{}"), "fail:启动确认失败：HTTP 201"},
        {R::json(400, R"({"code":"EXECUTION_TRANSACTION_RETRY_EXHAUSTED"})"),
         "fail:启动确认失败：HTTP 400（EXECUTION_TRANSACTION_RETRY_EXHAUSTED）"}}},
      {"keep-alive",
       ":keepalive",
       "{}",
       [](const ControlPlaneClient& c) {
         // The last argument selects the keep-alive request; the plain renewal row passes false.
         // The extras show that the code can outweigh the status: a 400 with
         // EXECUTION_TRANSACTION_RETRY_EXHAUSTED may be retried, even with spaces around the code,
         // while a 503 with RUNTIME_REGISTRATION_STALE may not.
         return describe_lease(c.renew_checked("a-1", 7, 1, true));
       },
       keep_alive,
       {{R::json(400, R"({"code":" EXECUTION_TRANSACTION_RETRY_EXHAUSTED "})"),
         "lease:400|EXECUTION_TRANSACTION_RETRY_EXHAUSTED|续约失败：HTTP 400"
         "（EXECUTION_TRANSACTION_RETRY_EXHAUSTED）|retry=1"},
        {R::json(503, R"({"code":"RUNTIME_REGISTRATION_STALE"})"),
         "lease:503|RUNTIME_REGISTRATION_STALE|续约失败：HTTP 503（RUNTIME_REGISTRATION_STALE）|"
         "retry=0"},
        {R::json(408, ""), "lease:408|-|续约失败：HTTP 408|retry=1"},
        {R::json(425, ""), "lease:425|-|续约失败：HTTP 425|retry=1"}}},
      {"plain renewal",
       "PUT /v1/tenants/t-1/runners/r-1/leases/a-1",
       "{}",
       [](const ControlPlaneClient& c) {
         // With false the PUT is the first request. A 204 is a failure without retry here, whereas
         // release and pin session take it as success.
         return describe_lease(c.renew_checked("a-1", 7, 3, false));
       },
       lease("续约失败"),
       {{R::no_content(), "lease:204|-|续约失败：HTTP 204|retry=0"}}},
      {"renew",
       "PUT /v1/tenants/t-1/runners/r-1/leases/a-1",
       "{}",
       [](const ControlPlaneClient& c) { return describe(c.renew("a-1", 7, 3)); },
       rendered("续约失败", "ok", "ok"),
       {}},
      {"release",
       "DELETE ",
       "{}",
       [](const ControlPlaneClient& c) { return describe(c.release("a-1", 7)); },
       status_only("释放租约失败", "ok", "ok"),
       {{R::no_content(), "ok"},
        {R::json(299, ""), "ok"},
        {R::json(300, ""), "fail:释放租约失败：HTTP 300"}}},
  };
  check(routes);
}

TEST(ControlPlaneAnswers, AttemptReports) {
  // Captured by value in the usage row, so that the row's lambda holds its own copy.
  const UsageReport usage{.provider_event_id = "ev-1", .mode = "STREAMING"};
  // The flag is true for the UNPRICED body. A 200 that cannot be parsed still counts as a
  // delivered report, with the flag false, so the caller gets no failure for it.
  Outcomes usage_outcomes =
      report("执行用量上报失败：", "执行用量传输失败：", "ok:true", "ok:false");
  const std::vector<RouteCase> routes = {
      {"event",
       "/events",
       "{}",
       [](const ControlPlaneClient& c) {
         // Exactly 200 is success: a 201 fails although it is also a 2xx status.
         return describe(c.report_event("a-1", 7, "STARTED", "r"));
       },
       status_only("上报执行事件失败", "ok", "ok"),
       {{R::json(201, "{}"), "fail:上报执行事件失败：HTTP 201"}}},
      {"failure event",
       "/events",
       "{}",
       [](const ControlPlaneClient& c) {
         // Shares "/events" with the event row and the two terminal rows; the context in the text
         // tells the two plain events apart.
         return describe(c.report_failure("a-1", 7, "C", "m", std::nullopt));
       },
       status_only("上报执行失败事件失败", "ok", "ok"),
       {{R::no_content(), "fail:上报执行失败事件失败：HTTP 204"}}},
      {"terminal success",
       "/events",
       "{}",
       [](const ControlPlaneClient& c) {
         // Unlike the plain events, a terminal report fails with a typed error. The 422 extra
         // shows that a code that is present but empty still prints its parentheses, "（）", and
         // that 422 expects auth=1, while 204, 408 and 425 expect auth=0.
         return describe_report(c.report_terminal_success("a-1", 7, "done"));
       },
       report("执行终态上报失败：", "执行终态传输失败：", "ok", "ok"),
       {{R::no_content(), "report:执行终态上报失败：HTTP 204|auth=0"},
        {R::json(408, ""), "report:执行终态上报失败：HTTP 408|auth=0"},
        {R::json(425, ""), "report:执行终态上报失败：HTTP 425|auth=0"},
        {R::json(422, R"({"code":"","detail":""})"),
         "report:执行终态上报失败：HTTP 422（）|auth=1"}}},
      {"terminal failure",
       "/events",
       "{}",
       [](const ControlPlaneClient& c) {
         // Same path and same wording as the terminal success, so the shared answers are enough
         // here.
         return describe_report(c.report_terminal_failure("a-1", 7, "C", "m"));
       },
       report("执行终态上报失败：", "执行终态传输失败：", "ok", "ok"),
       {}},
      {"messages",
       "/messages",
       "{}",
       [](const ControlPlaneClient& c) {
         // A 400 with EXECUTION_MESSAGE_TOOL_INVALID expects auth=0: the messages were turned
         // down, which says nothing against the lease.
         return describe_report(c.report_messages(
             "a-1", 7, 1, {{.kind = "ASSISTANT", .tool = std::nullopt, .content = "x"}},
             std::nullopt));
       },
       report("执行消息上报失败：", "执行消息传输失败：", "ok", "ok"),
       {{R::json(400, R"({"code":"EXECUTION_MESSAGE_TOOL_INVALID"})"),
         "report:执行消息上报失败：HTTP 400（EXECUTION_MESSAGE_TOOL_INVALID）|auth=0"},
        {R::json(408, ""), "report:执行消息上报失败：HTTP 408|auth=0"},
        {R::json(201, ""), "report:执行消息上报失败：HTTP 201|auth=0"}}},
      {"usage",
       "/usage",
       R"({"pricingStatus":"UNPRICED"})",
       [usage](const ControlPlaneClient& c) {
         const auto result = c.report_usage("a-1", 7, "CODEX", usage);
         // Success and failure end in one string. Two error answers count as success with the flag
         // true: a 500 with EXECUTION_USAGE_PRICE_NOT_FOUND and a 400 with PRICE_INVALID. A 422
         // without a code stays a failure with auth=1.
         return result ? "ok:" + yes_no(*result) : describe_report(result);
       },
       usage_outcomes,
       {{R::json(200, R"({"pricingStatus":"PRICED"})"), "ok:false"},
        {R::json(500, R"({"code":"EXECUTION_USAGE_PRICE_NOT_FOUND"})"), "ok:true"},
        {R::json(400, R"({"code":"PRICE_INVALID"})"), "ok:true"},
        {R::json(422, ""), "report:执行用量上报失败：HTTP 422|auth=1"},
        {R::json(425, ""), "report:执行用量上报失败：HTTP 425|auth=0"},
        {R::json(408, ""), "report:执行用量上报失败：HTTP 408|auth=0"}}},
  };
  check(routes);
}

TEST(ControlPlaneAnswers, SessionsStatusApprovalsAndHumanRequests) {
  // Used as it stands, with no fallback for 404 or 405. The extra with a nested
  // EXECUTION_STALE_FENCE shows again that such a code is in the text while the code field stays
  // "-".
  Outcomes pin = lease("绑定提供商会话失败");
  Outcomes active =
      status_only("观察执行状态失败", "ok:true", "fail:执行状态观察响应不是有效 JSON");
  // These answers say that the execution is no longer active, which is a result and not a failure;
  // 429 and 503 keep their failures, so a busy moment does not end a run.
  active[k404] = active[k405] = active[k409] = "ok:false";
  Outcomes suspend_approval = rendered("挂起审批等待失败", "ok:true", "fail:审批等待挂起响应无效");
  // A control plane without the route cannot suspend the wait, so the result is a plain false. A
  // 409 stays a failure, unlike in `active` above.
  suspend_approval[k404] = suspend_approval[k405] = "ok:false";
  Outcomes suspend_human = rendered("挂起人工等待失败", "ok:true", "fail:人工等待挂起响应无效");
  suspend_human[k404] = suspend_human[k405] = "ok:false";

  const std::vector<RouteCase> routes = {
      {"pin session",
       "/session",
       "{}",
       [](const ControlPlaneClient& c) {
         return describe_lease(c.pin_session("a-1", 7, "CODEX", "v1", "s-1", "/w"));
       },
       pin,
       {{R::no_content(), "ok"},
        {R::json(409, R"({"error":{"code":"EXECUTION_STALE_FENCE"}})"),
         "lease:409|-|绑定提供商会话失败：HTTP 409（EXECUTION_STALE_FENCE）|retry=0"}}},
      {"resolve session",
       "/session:resolve",
       R"({"decision":"RESUME","sessionId":"s-9"})",
       [](const ControlPlaneClient& c) {
         // An empty result means a new session and is shown as "new"; the RESUME body gives its
         // session id, "ok:s-9".
         return describe(c.resolve_session("a-1", 7, "CODEX", "v1", "/w"),
                         [](const auto& id) { return id.value_or("new"); });
       },
       status_only("读取会话恢复决策失败", "ok:s-9", "fail:会话恢复响应不是有效 JSON"),
       {{R::json(201, "{}"), "fail:读取会话恢复决策失败：HTTP 201"}}},
      {"execution active",
       "/status?",
       R"({"status":"ACTIVE"})",
       [](const ControlPlaneClient& c) { return describe(c.execution_active("a-1", 7), yes_no); },
       active,
       {{R::json(200, R"({"status":"TERMINAL"})"), "ok:false"},
        {R::json(401, ""), "ok:false"},
        {R::json(403, ""), "ok:false"},
        // A busy control plane has not said that the execution is unwanted.
        {R::json(408, ""), "fail:观察执行状态失败：HTTP 408"},
        {R::json(425, ""), "fail:观察执行状态失败：HTTP 425"},
        {R::json(204, ""), "fail:观察执行状态失败：HTTP 204"}}},
      {"request approval",
       "/approvals",
       R"({"approvalId":"ap-1"})",
       [](const ControlPlaneClient& c) {
         // The approval id is needed to poll later, so a 200 without a readable one is a failure.
         return describe(c.request_approval("a-1", 7, "edit", "f", std::nullopt),
                         [](const std::string& id) { return id; });
       },
       rendered("发起审批请求失败", "ok:ap-1", "fail:审批请求响应缺少 approvalId"),
       {}},
      {"poll approval",
       "/approvals/ap-1?",
       R"({"status":"APPROVED","reason":"fine"})",
       [](const ControlPlaneClient& c) {
         return describe(c.poll_approval("a-1", 7, "ap-1"),
                         [](const ApprovalDecision& d) { return d.status + "/" + d.reason; });
       },
       status_only("查询审批状态失败", "ok:APPROVED/fine", "fail:审批状态响应缺少 status"),
       {}},
      {"consume approval",
       ":consume",
       "{}",
       [](const ControlPlaneClient& c) {
         // The body of a 200 is not needed, but the status must be exactly 200: a 204 does not
         // count as consumed.
         return describe(c.consume_e10_approval("a-1", 7, "ap-1", "POST /x"));
       },
       rendered("消费 E10 写审批失败", "ok", "ok"),
       {{R::no_content(), "fail:消费 E10 写审批失败：HTTP 204"}}},
      {"suspend approval wait",
       "/approvals/ap-1:suspend",
       R"({"suspended":true})",
       [](const ControlPlaneClient& c) {
         // The value must be a JSON boolean: the string "true" gives "ok:false", while a body that
         // is no JSON at all is a failure.
         return describe(c.suspend_approval_wait("a-1", 7, "ap-1"), yes_no);
       },
       suspend_approval,
       {{R::json(200, R"({"suspended":"true"})"), "ok:false"}}},
      {"request human input",
       "/human-requests",
       R"({"requestId":"hr-1"})",
       [](const ControlPlaneClient& c) {
         return describe(
             c.request_human_input("a-1", 7, "CLARIFICATION", "?", "", "RESUME_SESSION"),
             [](const std::string& id) { return id; });
       },
       rendered("发起人工请求失败", "ok:hr-1", "fail:人工请求响应缺少 requestId"),
       {}},
      {"poll human input",
       "/human-requests/hr-1?",
       R"({"status":"RESOLVED","response":"yes"})",
       [](const ControlPlaneClient& c) {
         // The 200 body names no resume mode, yet RESUME_SESSION is expected: that is the value a
         // missing one takes. An absent response would show as "-".
         return describe(c.poll_human_input("a-1", 7, "hr-1"), [](const HumanRequestStatus& s) {
           return s.status + "/" + s.response.value_or("-") + "/" + s.resume_mode;
         });
       },
       rendered("查询人工请求状态失败", "ok:RESOLVED/yes/RESUME_SESSION",
                "fail:人工请求状态响应不是有效 JSON"),
       {}},
      {"suspend human wait",
       "/human-requests/hr-1:suspend",
       R"({"suspended":true})",
       [](const ControlPlaneClient& c) {
         return describe(c.suspend_human_wait("a-1", 7, "hr-1"), yes_no);
       },
       suspend_human,
       {}},
      {"human resume workspace",
       "/human-resume?",
       R"({"sourceFence":6})",
       [](const ControlPlaneClient& c) {
         // The source fence has to be older than the lease's own, which is 7 in this call: 6 is
         // accepted, 7 is refused with the same text as an unreadable body, and 0 means that there
         // is no checkpoint to restore.
         return describe(c.human_resume_workspace("a-1", 7), [](const auto& fence) {
           return fence ? std::to_string(*fence) : std::string("none");
         });
       },
       rendered("读取人工等待检查点失败", "ok:6", "fail:人工等待检查点的执行代次无效"),
       {{R::json(200, R"({"sourceFence":0})"), "ok:none"},
        {R::json(200, R"({"sourceFence":7})"), "fail:人工等待检查点的执行代次无效"}}},
  };
  check(routes);
}

TEST(ControlPlaneAnswers, GuardrailDelegationAndArtifacts) {
  // The start shared by all guardrail failures; what follows tells a refused call, an invalid
  // response and a transport failure apart.
  const std::string g = "guardrail:运行时安全围栏";
  // Written out because these failures end in a lease flag that no helper above produces. Of the
  // shared answers 409 alone expects lease=1, and an extra with another code shows that this is
  // not tied to EXECUTION_STALE_FENCE.
  const Outcomes guardrail = {
      "ok:ALLOW",
      g + "授权失败：HTTP 404（NOT_FOUND）：no route|lease=0",
      g + "授权失败：HTTP 405|lease=0",
      g + "授权失败：HTTP 409（EXECUTION_STALE_FENCE）：fence moved|lease=1",
      g + "授权失败：HTTP 429（RATE_LIMITED）|lease=0",
      g + "授权失败：HTTP 503|lease=0",
      g + "响应无效：响应不是有效 JSON|lease=0",
      g + "传输失败：CLI_HTTP_CONNECTION_CLOSED|lease=0"};
  // Takes the outcomes by value and returns the changed copy. On these routes 404 and 405 mean
  // that there is nothing to report, so they give the same outcome as an empty answer; the other
  // errors stay failures.
  const auto absent_on_404 = [](Outcomes outcomes, const std::string& absent) {
    outcomes[k404] = outcomes[k405] = absent;
    return outcomes;
  };
  // A JSON array with one id. The view is turned into a string first because it cannot be joined
  // to a literal with +.
  const std::string one_artifact = "[\"" + std::string(kArtifact) + "\"]";

  const std::vector<RouteCase> routes = {
      {"guardrail",
       ":authorize",
       R"({"decision":"ALLOW"})",
       [](const ControlPlaneClient& c) {
         const auto result =
             c.authorize_guardrail("a-1", 7, RuntimeGuardrailAction::capability_only("net"));
         // Any decision other than kAllow gives "ok:?", which no row expects, so a wrong decision
         // fails the test instead of passing as a success. Decisions are case-sensitive: "Allow"
         // is an unknown one.
         if (result)
           return std::string(result->decision == GuardrailDecision::kAllow ? "ok:ALLOW" : "ok:?");
         // The kind of failure is reduced to whether it ends the lease, the one distinction these
         // rows check.
         return "guardrail:" + result.error().text +
                "|lease=" + (result.error().kind == CallFailureKind::kLeaseOver ? "1" : "0");
       },
       guardrail,
       {{R::json(409, R"({"code":"EXECUTION_RUNNER_IDENTITY_MISMATCH"})"),
         g + "授权失败：HTTP 409（EXECUTION_RUNNER_IDENTITY_MISMATCH）|lease=1"},
        {R::json(200, R"({"decision":"Allow"})"), g + "响应无效：响应包含未知决定|lease=0"}}},
      {"delegation hand-off",
       "/delegation-handoff?",
       R"({"confirmed":true,"delegationCount":2,"failedCount":1,"historyVerified":true})",
       [](const ControlPlaneClient& c) {
         // Shows delegations, failures and whether the history was verified, so the 200 body gives
         // "ok:2/1/verified". An answer with confirmed false counts as no evidence, the same as a
         // 404.
         return describe(c.delegation_handoff("a-1", 7), [](const auto& evidence) {
           return evidence ? std::to_string(evidence->delegation_count) + "/" +
                                 std::to_string(evidence->failed_count) +
                                 (evidence->history_verified ? "/verified" : "")
                           : std::string("none");
         });
       },
       absent_on_404(rendered("读取委派入队证据失败", "ok:2/1/verified", "fail:委派证据响应无效"),
                     "ok:none"),
       {{R::json(200, R"({"confirmed":false})"), "ok:none"}}},
      {"delegation progress",
       "/delegation-progress?",
       "[]",
       [](const ControlPlaneClient& c) {
         // The count alone is compared; an empty list and a missing route both give "ok:0".
         return describe(c.delegation_progress("a-1", 7),
                         [](const auto& list) { return std::to_string(list.size()); });
       },
       absent_on_404(rendered("读取下级执行状态失败", "ok:0", "fail:下级执行状态响应无效"), "ok:0"),
       {}},
      {"delivered artifacts",
       "/delivered-artifacts?",
       one_artifact,
       [](const ControlPlaneClient& c) {
         // The good answer holds one artifact, so its "ok:1" cannot be mistaken for the "ok:0" of
         // a missing route.
         return describe(c.delivered_artifact_ids("a-1", 7),
                         [](const auto& list) { return std::to_string(list.size()); });
       },
       absent_on_404(rendered("读取已交付产物失败", "ok:1", "fail:产物证据响应无效"), "ok:0"),
       {}},
      {"existing artifacts",
       "/existing-artifact-delivery?",
       R"({"requested":true,"status":"READY","artifacts":[{"id":")" + std::string(kArtifact) +
           R"(","fileName":"a.txt"}]})",
       [](const ControlPlaneClient& c) {
         return describe(c.existing_artifact_delivery("a-1", 7),
                         [](const ExistingArtifactDelivery& d) {
                           // A missing route expects "-//0": not requested, an empty status and no
                           // artifacts. The 200 body gives "requested/READY/1".
                           return std::string(d.requested ? "requested/" : "-/") + d.status + "/" +
                                  std::to_string(d.artifacts.size());
                         });
       },
       absent_on_404(
           rendered("核验已有成果失败", "ok:requested/READY/1", "fail:已有成果核验响应无效"),
           "ok:-//0"),
       {}},
  };
  check(routes);
}

}  // namespace
}  // namespace dravon::control_plane::test
