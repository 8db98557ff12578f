// Whole attempts whose agent waits: for a permission, for a person, for its delegations, and
// for the evidence of a delivered file. The control plane is the loopback routing server, the
// agent a fake speaking the probe record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/delegation.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/interaction.hpp"
#include "execution/pump.hpp"
#include "execution/report_fixture.hpp"
#include "testing/patience.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

// Waits pass at once on this clock, so the one-second polls and five-second delegation queries
// take milliseconds while the agent really runs.
class QuickClock final : public GuardrailClock {
 public:
  // The skipped time is added to the real steady clock, so time still moves on between two sleeps.
  // Five one-second sleeps put now() five seconds plus the real time elapsed ahead, which is what
  // a deadline measured on this clock sees.
  Instant now() override { return std::chrono::steady_clock::now() + skipped_.load(); }
  // Moves the clock on by the whole duration but really sleeps one millisecond. That millisecond
  // gives the agent's process and the server's threads a chance to run; without it a polling loop
  // would spin through its waits before the agent had written anything.
  void sleep_for(std::chrono::milliseconds duration) override {
    skipped_.store(skipped_.load() + duration);
    std::this_thread::sleep_for(1ms);
  }

 private:
  // The total of all skips so far. It only grows, provided the durations are not negative, and
  // starts at zero by value initialisation.
  std::atomic<std::chrono::steady_clock::duration> skipped_{};
};

// Builds the scenario step that writes one probe record to the agent's standard output. For
// example line("completed") gives {"stdout": "{\"probe\":\"completed\"}\n"}; the newline ends the
// record. The members are taken by value because the kind is added to them, replacing a "probe"
// member if there is one.
json::Json line(std::string_view kind, json::Json members = json::Json::object()) {
  members["probe"] = std::string(kind);
  return json::Json{{"stdout", members.dump() + "\n"}};
}

// The first argument holds the steps of an ordinary start. The runs hold steps for starts with
// particular arguments, each an object with "args" and "steps"; the resume tests use them to give
// the second start of the same agent its own behaviour.
std::string scenario(std::initializer_list<json::Json> steps,
                     json::Json runs = json::Json::array()) {
  return json::Json{{"steps", json::Json(steps)}, {"runs", std::move(runs)}}.dump();
}

// A successful final answer in three parts: a remark before the marker, the visible answer, and
// the result line. Runs that end with it are expected to report only the middle part, so these
// tests also notice when the marker or the result line leaks into the outcome.
const std::string kInteractionAnswer =
    "完成。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: SUCCEEDED";

// Lists the events in the order the server received them, as "KIND" or "KIND:code" when the event
// carries a failure, for example "FAILED:TASK_BLOCKED". It reads requests, not successes, so an
// event the server refused and the runner sent again appears twice.
std::vector<std::string> event_lines(const RoutingControlPlane& cp) {
  std::vector<std::string> out;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/events")) {
    const json::Json event = body_of(request)["event"];
    std::string text = event.value("kind", std::string("?"));
    if (event.contains("failure")) text += ":" + event["failure"].value("code", std::string());
    out.push_back(text);
  }
  return out;
}

// Every message sent, as "KIND content".
std::vector<std::string> message_lines(const RoutingControlPlane& cp) {
  std::vector<std::string> out;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    const json::Json body = body_of(request);
    // One request can carry several messages, so they are flattened here. The tests see the order
    // of the messages but not how they were batched.
    for (const auto& message : body["messages"]) {
      out.push_back(message["kind"].get<std::string>() + " " +
                    message["content"].get<std::string>());
    }
  }
  return out;
}

// Compares whole lines, so the kind, the order of the JSON members and the spacing of the content
// must all match; the position in the list does not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Finds the request number nth, counted from 0, of one route. When there is none it returns
// requests.size(), which callers must rule out before they use it as an index.
std::size_t index_of(const std::vector<RecordedRequest>& requests, const std::string& route,
                     std::size_t nth = 0) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The count goes down only on a matching route, because && skips the right side otherwise.
    // With routes A, B, A and nth 1, the first A lowers nth to 0, B is passed over, and the second
    // A returns 2.
    if (route_of(requests[i]) == route && nth-- == 0) return i;
  }
  return requests.size();
}

// A fake agent of the probe record that plays these steps on every start.
void install_probe_agent(AttemptRig& rig, const std::vector<json::Json>& steps) {
  rig.add_adapter(ProviderKind::kClaudeCode);
  (void)rig.install_scenario(
      ProviderKind::kClaudeCode,
      json::Json{{"steps", json::Json(steps)}, {"runs", json::Json::array()}}.dump());
}

ScriptedResponse json_answer(std::string body) {
  return ScriptedResponse::json(200, std::move(body));
}

// A probe speaker that keeps its standard input open, as the ACP agents do: its start writes
// three JSON-RPC lines, the first of which the agent reads.
std::string rpc_start_input(std::string_view, std::string_view) {
  // These ids are 0 to 2, while the approval requests in the tests use 5, 11 and 12, so an answer
  // to a request cannot be mistaken for a line of the start. The tests expect the initialize line
  // to be the first thing the agent has read, followed directly by the answers.
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
         "\n"
         R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{}})"
         "\n";
}

// Only the start input differs from the plain probe record; the agent's output is still the
// probe's. The approval tests need this variant because the decision is written back to the
// agent's standard input, as a JSON-RPC response carrying the request's id.
providers::adapter::SharedAdapter rpc_probe_record(ProviderKind kind) {
  providers::adapter::SharedAdapter record = probe::record(kind);
  record.start_input = rpc_start_input;
  return record;
}

// What the attempts of one test share. GoogleTest builds a new fixture for each test, so nothing
// here passes from one test to the next, but the cases looped over inside one test do share it.
class InteractionAttemptTest : public ::testing::Test {
 protected:
  // A null clock leaves the pump on real time; the tests that measure a wait or stop the runner
  // pass null. Any other clock is borrowed and must outlive the run.
  LoopSettings settings(GuardrailClock* clock) {
    LoopSettings s;
    s.driver.lines = lines_.sink();
    s.pump.lines = lines_.sink();
    s.pump.clock = clock;
    return s;
  }

  // Collects the diagnostic lines of both the driver and the pump, so a test can count a line
  // without caring which of them wrote it.
  Lines lines_;
  QuickClock quick_;
};

// Two permission requests in one read of the agent's output: the second reaches the platform
// only after the first was answered, and both answers reach the agent in order.
TEST_F(InteractionAttemptTest, TwoRequestsOfOnePollAreAnsweredInTurn) {
  AttemptRig rig;
  rig.add_adapter(rpc_probe_record(ProviderKind::kHermes));
  const json::Json first = {{"probe", "approval"},
                            {"action", "Bash"},
                            {"target", "rm -rf build"},
                            {"id", 11},
                            {"option", "allow"}};
  // A copy that differs only in id and target, so the checks below can tell which request was sent
  // or answered first.
  json::Json second = first;
  second["id"] = 12;
  second["target"] = "rm -rf dist";
  // Both requests leave in a single write. The two reads that follow block the agent until each
  // answer has arrived, so the final text cannot be sent before both decisions came back. A
  // missing answer would leave the agent waiting instead of letting the run succeed.
  const fs::path agent = rig.install_scenario(
      ProviderKind::kHermes, scenario({{{"read_line", true}},
                                       line("started", {{"session", "sess-1"}}),
                                       {{"stdout", first.dump() + "\n" + second.dump() + "\n"}},
                                       {{"read_line", true}},
                                       {{"read_line", true}},
                                       line("text", {{"text", kInteractionAnswer}}),
                                       line("completed")}));
  RoutingControlPlane cp(claim("HERMES", "清理构建目录"));
  // Handed out in turn: the first request posted becomes ap-1 and the second ap-2. The polls below
  // are routed by these ids, so the order of the posts decides which poll belongs to which
  // request.
  cp.answer_first("POST " + kAttempt + "/approvals", {json_answer(R"({"approvalId":"ap-1"})"),
                                                      json_answer(R"({"approvalId":"ap-2"})")});
  cp.answer("GET " + kAttempt + "/approvals/ap-1",
            [](const RecordedRequest&) { return json_answer(R"({"status":"APPROVED"})"); });
  cp.answer("GET " + kAttempt + "/approvals/ap-2",
            [](const RecordedRequest&) { return json_answer(R"({"status":"APPROVED"})"); });

  // The real clock: the polls are a second apart.
  const auto result = rig.run(cp, settings(nullptr));

  // describe() puts the result on one line: "completed", the final text, and 1 for success or 0
  // for failure. A run given back is "released" with its reason instead.
  EXPECT_EQ(describe(result), "completed|仓库只有一个 README。|1");
  const auto requests = cp.requests();
  const std::string post = "POST " + kAttempt + "/approvals";
  const std::size_t first_request = index_of(requests, post);
  const std::size_t first_poll = index_of(requests, "GET " + kAttempt + "/approvals/ap-1");
  const std::size_t second_request = index_of(requests, post, 1);
  // The second post can only be found if the first was, so this one fatal check also covers
  // first_request before both are used as indexes.
  ASSERT_LT(second_request, requests.size());
  // The heart of the test: the platform had already been polled about the first request when the
  // second arrived, although the agent had written both at once.
  EXPECT_LT(first_poll, second_request);
  EXPECT_EQ(body_of(requests[first_request])["action"]["target"], "rm -rf build");
  EXPECT_EQ(body_of(requests[second_request])["action"]["target"], "rm -rf dist");
  // A second apart, seen from the server: the request's own arrival may lag on a busy machine,
  // so only a poll that did not wait at all is caught.
  EXPECT_GE(requests[first_poll].received_at - requests[first_request].received_at, 500ms);
  // The agent read exactly three lines: its start line, then one answer for each request, in the
  // order asked. The optionId is the "option" of the request, and the id ties each answer to its
  // question.
  EXPECT_EQ(
      testing::FakeAgentDir::stdin_lines(agent),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":0,"method":"initialize"})",
          R"({"jsonrpc":"2.0","id":11,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})",
          R"({"jsonrpc":"2.0","id":12,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"}));
  // Strict alternation shows the same ordering in the reported events: no second
  // APPROVAL_REQUESTED before the first APPROVAL_GRANTED.
  EXPECT_EQ(event_lines(cp),
            (std::vector<std::string>{"STARTED", "APPROVAL_REQUESTED", "APPROVAL_GRANTED",
                                      "APPROVAL_REQUESTED", "APPROVAL_GRANTED", "SUCCEEDED"}));
  const auto messages = message_lines(cp);
  EXPECT_TRUE(has_line(
      messages, R"(APPROVAL_REQUEST {"action":"Bash","approvalId":"ap-1",)"
                R"("reason":"智能体请求放行此动作，确认后继续。","target":"rm -rf build"})"));
  EXPECT_TRUE(has_line(messages, R"(APPROVAL_RESOLVED {"approvalId":"ap-2","status":"APPROVED"})"));
}

// One request each, decided by the rules or by the platform.
TEST_F(InteractionAttemptTest, ApprovalDecisions) {
  struct Case {
    std::string name;
    // The cases pin the exact spelling: "1" approves without asking the platform, while "True"
    // leaves the request to the platform like an unset variable.
    std::string demo;  // DRAVON_DEMO_AUTO_APPROVE_ALL; "-" leaves it unset
    json::Json request;
    // Runs after the server is built and before the attempt starts, so its answers are in place
    // for the first call.
    std::function<void(RoutingControlPlane&)> setup;
    // A regular expression that must match the whole of describe()'s text, which is why the bars
    // and parentheses in it are escaped. The events are matched in the same way.
    std::string outcome;
    std::vector<std::string> events;
    std::vector<std::string> answers;  // what the agent read after its start line
    bool asks_platform = true;
    std::string progress_reason{};
  };
  const json::Json dangerous = {{"probe", "approval"},
                                {"action", "Bash"},
                                {"target", "rm -rf build"},
                                {"id", 5},
                                {"option", "allow"}};
  // The same request turned into one that needs a person. With the demo switch on, its case still
  // expects the platform to be asked, unlike the first case.
  json::Json e10 = dangerous;
  e10["action"] = "e10_api_request";
  e10["target"] = "e10-request:abc";
  e10["human"] = true;
  // Without an id there is nothing to address a JSON-RPC answer to. Its case expects the run to
  // fail as unsupported without an approval being posted, even with the demo switch on.
  json::Json without_id = dangerous;
  without_id.erase("id");
  const std::string selected =
      R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})";
  const std::string cancelled =
      R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"cancelled"}}})";
  const std::string success = "completed\\|仓库只有一个 README。\\|1";
  // Grants the request at the first poll. Cases that need one more route or a refused event call
  // this and then add their own answer.
  const auto approve = [](RoutingControlPlane& cp) {
    cp.answer("POST " + kAttempt + "/approvals",
              [](const RecordedRequest&) { return json_answer(R"({"approvalId":"ap-1"})"); });
    cp.answer("GET " + kAttempt + "/approvals/ap-1",
              [](const RecordedRequest&) { return json_answer(R"({"status":"APPROVED"})"); });
  };
  // Makes a setup whose first poll says PENDING and whose later polls give the decision, so each
  // such case also goes through one round of waiting. The status is captured by value because the
  // handlers run long after decide() has returned.
  const auto decide = [](std::string status) {
    return [status](RoutingControlPlane& cp) {
      cp.answer("POST " + kAttempt + "/approvals",
                [](const RecordedRequest&) { return json_answer(R"({"approvalId":"ap-1"})"); });
      cp.answer_first("GET " + kAttempt + "/approvals/ap-1",
                      {json_answer(R"({"status":"PENDING"})")});
      cp.answer("GET " + kAttempt + "/approvals/ap-1", [status](const RecordedRequest&) {
        return json_answer(R"({"status":")" + status + R"(","reason":"不行"})");
      });
    };
  };
  // The cases differ in who decides: the demo switch, the platform, or the guardrail, which
  // outranks the switch. DENIED and REVISION_REQUESTED are expected to end the run in the same
  // way, with the same text and failure code.
  const std::vector<Case> cases = {
      {"demo switch on",
       "1",
       dangerous,
       [](RoutingControlPlane&) {},
       success,
       {"STARTED", "PROGRESS_REPORTED", "SUCCEEDED"},
       {selected},
       false,
       "本机演示模式已自动放行审批请求"},
      {"demo switch in another spelling",
       "True",
       dangerous,
       approve,
       success,
       {"STARTED", "APPROVAL_REQUESTED", "APPROVAL_GRANTED", "SUCCEEDED"},
       {selected}},
      {"an E10 write is never a demo",
       "1",
       e10,
       [](RoutingControlPlane& cp) {
         // The platform approves here, so the failure comes after the decision: the answer cannot
         // be delivered because the host that should carry it is unavailable. That is why
         // APPROVAL_GRANTED is expected before APPROVAL_RESPONSE_FAILED.
         cp.answer("POST " + kAttempt + "/approvals",
                   [](const RecordedRequest&) { return json_answer(R"({"approvalId":"ap-1"})"); });
         cp.answer("GET " + kAttempt + "/approvals/ap-1",
                   [](const RecordedRequest&) { return json_answer(R"({"status":"APPROVED"})"); });
         cp.answer("POST " + kAttempt + "/approvals/ap-1:consume",
                   [](const RecordedRequest&) { return json_answer("{}"); });
       },
       "completed\\|审批已通过但写回 Provider 失败:Execution\\(\"E10 任务宿主不可用\"\\)\\|0",
       {"STARTED", "APPROVAL_REQUESTED", "APPROVAL_GRANTED", "FAILED:APPROVAL_RESPONSE_FAILED"},
       {}},
      {"a granted event that cannot be reported is polled again",
       "-",
       dangerous,
       [&](RoutingControlPlane& cp) {
         approve(cp);
         cp.answer("POST " + kAttempt + "/events", [](const RecordedRequest& request) {
           static std::atomic<int> granted{0};
           // The counter moves only for granted events, because && skips it for the others. The
           // first one finds 0 and gets a 503; the second finds 1 and is accepted. Both requests
           // are recorded, hence the two APPROVAL_GRANTED entries expected below, but the agent
           // gets a single answer.
           if (body_of(request)["event"]["kind"] == "APPROVAL_GRANTED" && granted++ == 0) {
             return ScriptedResponse::text(503, "busy");
           }
           return json_answer("{}");
         });
       },
       success,
       {"STARTED", "APPROVAL_REQUESTED", "APPROVAL_GRANTED", "APPROVAL_GRANTED", "SUCCEEDED"},
       {selected}},
      {"denied",
       "-",
       dangerous,
       decide("DENIED"),
       "completed\\|审批被拒绝或已过期，执行终止\\|0",
       {"STARTED", "APPROVAL_REQUESTED", "FAILED:APPROVAL_DENIED"},
       {}},
      {"revision requested",
       "-",
       dangerous,
       decide("REVISION_REQUESTED"),
       "completed\\|审批被拒绝或已过期，执行终止\\|0",
       {"STARTED", "APPROVAL_REQUESTED", "FAILED:APPROVAL_DENIED"},
       {}},
      {"a request that cannot be answered",
       "1",
       without_id,
       [](RoutingControlPlane&) {},
       "completed\\|执行请求了人工审批（Bash → rm -rf build），当前 Provider "
       "不支持交互审批回写\\|0",
       {"STARTED", "FAILED:APPROVAL_UNSUPPORTED"},
       {},
       false},
      {"refused by the guardrail",
       "1",
       dangerous,
       [](RoutingControlPlane& cp) {
         cp.answer("POST " + kAttempt + "/guardrails:authorize", [](const RecordedRequest& r) {
           // The guardrail is consulted about more than the command, so only the Bash action is
           // denied and external instructions are let through. Denying everything would end the
           // run for another reason than the one under test. The denial's reason becomes the text
           // of the released run.
           const bool command =
               body_of(r)["action"]["capability"] != "content.external_instruction" &&
               body_of(r)["action"]["tool"] == "Bash";
           return json_answer(command ? R"({"decision":"DENY","reason":"不许删"})"
                                      : R"({"decision":"ALLOW"})");
         });
       },
       "released\\|不许删",
       {"STARTED"},
       {cancelled},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so each case sets or clears the switch itself;
    // otherwise it would run with the value the case before it left behind.
    if (c.demo == "-") {
      unsetenv("DRAVON_DEMO_AUTO_APPROVE_ALL");
    } else {
      setenv("DRAVON_DEMO_AUTO_APPROVE_ALL", c.demo.c_str(), 1);
    }
    // The rig, the server and the clock are new for each case, so requests recorded for one case
    // cannot be counted in the next.
    AttemptRig rig;
    rig.add_adapter(rpc_probe_record(ProviderKind::kHermes));
    // After its request the agent waits for a line before it goes on, so a case can succeed only
    // if an answer was really written to its input.
    const fs::path agent = rig.install_scenario(
        ProviderKind::kHermes, scenario({{{"read_line", true}},
                                         line("started", {{"session", "sess-1"}}),
                                         {{"stdout", c.request.dump() + "\n"}},
                                         {{"read_line", true}},
                                         line("text", {{"text", kInteractionAnswer}}),
                                         line("completed")}));
    RoutingControlPlane cp(claim("HERMES", "清理构建目录"));
    c.setup(cp);
    QuickClock clock;
    const auto result = rig.run(cp, settings(&clock));
    EXPECT_TRUE(std::regex_match(describe(result), std::regex(c.outcome))) << describe(result);
    const auto events = event_lines(cp);
    // Fatal on a different count, since the loop below uses one index for both lists.
    ASSERT_EQ(events.size(), c.events.size()) << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_TRUE(std::regex_match(events[i], std::regex(c.events[i]))) << events[i];
    }
    // Both directions are checked: a case decided on this machine must not post an approval, and
    // the others must.
    EXPECT_EQ(cp.requests_to("POST " + kAttempt + "/approvals").empty(), !c.asks_platform);
    for (const auto& request : cp.requests_to("POST " + kAttempt + "/events")) {
      const json::Json event = body_of(request)["event"];
      // The reason is checked only where such an event was sent; that the event exists at all is
      // already settled by the event list above.
      if (event["kind"] == "PROGRESS_REPORTED") {
        EXPECT_EQ(event["reason"], c.progress_reason);
      }
    }
    // What the agent read is compared only for runs that succeed, where it must have taken its
    // answer to reach the final text. The first line is dropped because it is the start line, the
    // same in each case.
    if (c.outcome == success) {
      auto read = testing::FakeAgentDir::stdin_lines(agent);
      read.erase(read.begin());
      EXPECT_EQ(read, c.answers);
    }
  }
  // Clears the switch for the tests that follow in this process.
  unsetenv("DRAVON_DEMO_AUTO_APPROVE_ALL");
}

// A turn that ends in a block. The text before the result line is the reason, and with no form
// from the agent it becomes the question put to the person.
const std::string kBlocked = "缺少 API Key，请先在配置页填好。\nDRAVON_RESULT: BLOCKED";
// The form made when the agent gave none: one required, free-text question whose text is the
// block's reason. It is compared as a string, so the members stand in alphabetical order, as they
// are written out.
const std::string kDefaultForm =
    R"({"questions":[{"allowCustom":true,"id":"question","multiple":false,"options":[],)"
    R"("question":"缺少 API Key，请先在配置页填好。","required":true}],)"
    R"("schema":"dravon.execution.human-request.v1"})";
// The exact prompt of the resumed turn: the earlier request, its form as JSON, then the person's
// reply. The server sends the reply with a space on each side and it stands here without them, so
// the trimming is tested too. kDefaultForm must be defined above, since globals of one source file
// are initialised in order.
const std::string kResumePrompt =
    "用户已完成人工介入或补充外部处理结果，请继续完成同一项任务。\n\n上一轮请求：缺少 API "
    "Key，请先在配置页填好。\n\n上一轮结构化请求：" +
    kDefaultForm +
    "\n\n用户本轮回复：已经填好了\n\n请从暂停处继续，保留此前已经完成且仍有效的工作；如果该回复"
    "仍不足以继续，请再次按完成协议声明 BLOCKED，并明确指出缺口。不要重复提出已经由本轮回复覆盖"
    "的同一组问题。";

// A blocked answer becomes a request to a person; the answer resumes the same session with a
// prompt that carries it, and the run goes on to its end.
TEST_F(InteractionAttemptTest, ABlockedTurnResumesWithThePersonsAnswer) {
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  // The steps for the second start, tied to its arguments: the resume option, the session id from
  // the first turn, and the full prompt. A prompt that differs in one character would not be the
  // start described here.
  const json::Json resumed_run = {
      {"args", {"--probe-resume", "sess-1", kResumePrompt}},
      {"steps", {line("text", {{"text", kInteractionAnswer}}), line("completed")}}};
  const fs::path agent = rig.install_scenario(
      ProviderKind::kClaudeCode, scenario({line("started", {{"session", "sess-1"}}),
                                           line("text", {{"text", kBlocked}}), line("completed")},
                                          json::Json::array({resumed_run})));
  RoutingControlPlane cp(claim("CLAUDE_CODE", "调用外部接口"));
  cp.answer("POST " + kAttempt + "/human-requests",
            [](const RecordedRequest&) { return json_answer(R"({"requestId":"hr-1"})"); });
  const std::string poll = "GET " + kAttempt + "/human-requests/hr-1";
  // The answer for any poll after the two scripted below. If the runner went on polling after
  // RESOLVED it would be told CANCELLED, so the expected success also shows that polling stops at
  // the answer.
  cp.answer(poll, [](const RecordedRequest&) { return json_answer(R"({"status":"CANCELLED"})"); });
  cp.answer_first(poll, {json_answer(R"({"status":"PENDING"})"),
                         json_answer(R"({"status":"RESOLVED","response":" 已经填好了 "})")});

  const auto result = rig.run(cp, settings(&quick_));

  EXPECT_EQ(describe(result), "completed|仓库只有一个 README。|1");
  // One start for the blocked turn and one for the resumed one.
  EXPECT_EQ(testing::FakeAgentDir::starts(agent).size(), 2U);
  EXPECT_EQ(event_lines(cp), (std::vector<std::string>{"STARTED", "INTERVENTION_REQUESTED",
                                                       "INTERVENTION_RESOLVED", "SUCCEEDED"}));
  const auto requests = cp.requests_to("POST " + kAttempt + "/human-requests");
  ASSERT_EQ(requests.size(), 1U);
  // The payload is a string that itself contains JSON, so the form is escaped once more by dumping
  // it as a JSON string. Comparing the whole body also fixes the fencing token and the resume mode
  // that go with the request.
  EXPECT_EQ(requests[0].body,
            R"({"fencingToken":7,"kind":"INTERVENTION","payload":)" +
                json::Json(kDefaultForm).dump() +
                R"(,"prompt":"缺少 API Key，请先在配置页填好。","resumeMode":"RESUME_SESSION"})");
  const auto messages = message_lines(cp);
  EXPECT_TRUE(has_line(
      messages, "HUMAN_REQUEST " +
                    json::dump_compact(json::Json{{"kind", "INTERVENTION"},
                                                  {"payload", kDefaultForm},
                                                  {"prompt", "缺少 API Key，请先在配置页填好。"},
                                                  {"requestId", "hr-1"},
                                                  {"resumeMode", "RESUME_SESSION"}})));
  EXPECT_TRUE(
      has_line(messages,
               R"(HUMAN_RESOLVED {"kind":"INTERVENTION","requestId":"hr-1","status":"RESOLVED"})"));
}

// An answer longer than one argument carries, to an agent that takes its prompt as an argument
// (this record's prompt is positional): the run fails naming the prompt's size and the limit, as a
// start prompt does, and the agent is not started again.
TEST_F(InteractionAttemptTest, AnAnswerTooLongForTheAgentsCommandLineFailsTheRunSayingSo) {
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  const fs::path agent = rig.install_scenario(
      ProviderKind::kClaudeCode, scenario({line("started", {{"session", "sess-1"}}),
                                           line("text", {{"text", kBlocked}}), line("completed")}));
  // One byte per character, so 140,000 bytes, and the prompt built around it is longer still. The
  // test holds only while that exceeds kMaxPromptBytes; with a higher limit this answer must grow
  // too. It is declared before the server, whose handler refers to it.
  const std::string answer(140'000, 'x');
  RoutingControlPlane cp(claim("CLAUDE_CODE", "调用外部接口"));
  cp.answer("POST " + kAttempt + "/human-requests",
            [](const RecordedRequest&) { return json_answer(R"({"requestId":"hr-1"})"); });
  cp.answer("GET " + kAttempt + "/human-requests/hr-1", [&](const RecordedRequest&) {
    return json_answer(json::Json{{"status", "RESOLVED"}, {"response", answer}}.dump());
  });

  const auto result = rig.run(cp, settings(&quick_));

  // The expected size comes from the same function that builds the resume prompt, so a change of
  // its wording does not break the test. size() counts bytes, not characters, which matters for
  // the Chinese text around the answer.
  const std::size_t prompt_bytes =
      human_resume_prompt(true, "缺少 API Key，请先在配置页填好。", kDefaultForm, answer).size();
  EXPECT_EQ(describe(result),
            "completed|提供商会话恢复失败：InvalidRequest(\"恢复提示词超过字节上限（实际 " +
                std::to_string(prompt_bytes) + " 字节，上限 " +
                std::to_string(providers::adapter::kMaxPromptBytes) + " 字节）\")|0");
  // The person's answer is accepted and reported first; the run fails only afterwards, when the
  // session is to be resumed.
  EXPECT_EQ(event_lines(cp),
            (std::vector<std::string>{"STARTED", "INTERVENTION_REQUESTED", "INTERVENTION_RESOLVED",
                                      "FAILED:RUNTIME_PREPARATION_FAILED"}));
  EXPECT_EQ(testing::FakeAgentDir::starts(agent).size(), 1U);
}

// Other endings of a blocked turn.
TEST_F(InteractionAttemptTest, BlockedTurnEndings) {
  struct Case {
    std::string name;
    std::vector<json::Json> steps;
    // Given to every poll of the case. It stays empty where no person is asked.
    std::string poll_answer;
    std::string outcome;
    std::vector<std::string> events;
    std::string asked_kind;  // empty: no person is asked
  };
  const json::Json started = line("started", {{"session", "sess-1"}});
  const json::Json blocked = line("text", {{"text", kBlocked}});
  const json::Json done = line("completed");
  // A question form sent through a tool call, with its options as bare strings. It is the agent's
  // form that the person should see, in place of the one made from the block's text.
  const json::Json form_call =
      line("tool_call", {{"tool", "request_user_input"},
                         {"input", R"({"questions":[{"id":"env","question":"用哪个环境？",)"
                                   R"("options":["测试","生产"]}]})"}});
  // Two things decide whether a person is asked: the reason must be one a person can lift, which
  // an HTTP 401 is not, and there must be a session to resume, which the case without a started
  // record lacks. The form of a tool call counts only while no other tool call follows it; then
  // the request falls back from CLARIFICATION to INTERVENTION.
  const std::vector<Case> cases = {
      {"expired",
       {started, blocked, done},
       R"({"status":"EXPIRED"})",
       "completed|等待用户补充或人工介入已过期，执行终止|0",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:TASK_BLOCKED"},
       "INTERVENTION"},
      {"blank response",
       {started, blocked, done},
       R"({"status":"RESOLVED","response":"  "})",
       "completed|人工请求已解决但回复为空，执行无法继续|0",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:HUMAN_RESPONSE_INVALID"},
       "INTERVENTION"},
      {"cancel only",
       {started, blocked, done},
       R"({"status":"RESOLVED","response":"好","resumeMode":"CANCEL_ONLY"})",
       "completed|用户补充已记录；当前请求配置为不恢复执行|0",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:TASK_BLOCKED"},
       "INTERVENTION"},
      {"a block no person can lift",
       {started,
        line("text", {{"text", "接口返回 HTTP 401，请手动登录。\nDRAVON_RESULT: BLOCKED"}}), done},
       "",
       "completed|任务未完成：平台认证失败，无法通过用户补充信息继续|0",
       {"STARTED", "FAILED:AUTHENTICATION_REQUIRED"},
       ""},
      {"no session to resume",
       {blocked, done},
       "",
       "completed|任务受阻：缺少继续执行所需的外部条件|0",
       {"STARTED", "FAILED:TASK_BLOCKED"},
       ""},
      {"a question form of the agent's tool call",
       {started, form_call, blocked, done},
       R"({"status":"EXPIRED"})",
       "completed|等待用户补充或人工介入已过期，执行终止|0",
       {"STARTED", "INPUT_REQUESTED", "FAILED:TASK_BLOCKED"},
       "CLARIFICATION"},
      {"a later tool call drops the form",
       {started, form_call,
        line("tool_call", {{"tool", "read_file"}, {"input", R"({"path":"README.md"})"}}), blocked,
        done},
       R"({"status":"EXPIRED"})",
       "completed|等待用户补充或人工介入已过期，执行终止|0",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:TASK_BLOCKED"},
       "INTERVENTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    install_probe_agent(rig, c.steps);
    RoutingControlPlane cp(claim("CLAUDE_CODE", "调用外部接口"));
    cp.answer("POST " + kAttempt + "/human-requests",
              [](const RecordedRequest&) { return json_answer(R"({"requestId":"hr-1"})"); });
    cp.answer("GET " + kAttempt + "/human-requests/hr-1",
              [answer = c.poll_answer](const RecordedRequest&) { return json_answer(answer); });

    const auto result = rig.run(cp, settings(&quick_));

    EXPECT_EQ(describe(result), c.outcome);
    EXPECT_EQ(event_lines(cp), c.events);
    const auto asked = cp.requests_to("POST " + kAttempt + "/human-requests");
    // Fatal, because asked[0] is read below. A case without a kind must not have posted any
    // request.
    ASSERT_EQ(asked.size(), c.asked_kind.empty() ? 0U : 1U);
    if (!asked.empty()) {
      EXPECT_EQ(body_of(asked[0])["kind"], c.asked_kind);
    }
    if (c.asked_kind == "CLARIFICATION") {
      // The prompt is the form's own question, not the text of the blocked answer.
      EXPECT_EQ(body_of(asked[0])["prompt"], "用哪个环境？");
      // The agent's short form comes out complete: each bare option such as "测试" becomes an object
      // with equal label and value and recommended false, and allowCustom, multiple and required
      // are filled in.
      EXPECT_EQ(body_of(asked[0])["payload"],
                R"({"questions":[{"allowCustom":true,"id":"env","multiple":false,"options":[)"
                R"({"label":"测试","recommended":false,"value":"测试"},)"
                R"({"label":"生产","recommended":false,"value":"生产"}],)"
                R"("question":"用哪个环境？","required":true}],)"
                R"("schema":"dravon.execution.human-request.v1"})");
    }
  }
}

// The platform's list of two delegations, in which only the states vary. The summaries and d2's
// failure code stay the same whatever the state, and d2 has no attemptId, which must come out as
// an absent value rather than an empty one.
std::string progress(std::string_view first_state, std::string_view second_state) {
  return json::Json::array({json::Json{{"delegationId", "d1"},
                                       {"attemptId", "att-1"},
                                       {"state", first_state},
                                       {"summary", "写好了报告"},
                                       {"artifactIds", {"0a0a0a0a-0000-4000-8000-00000000000a"}}},
                            json::Json{{"delegationId", "d2"},
                                       {"state", second_state},
                                       {"summary", "没有资料"},
                                       {"failureCode", "TASK_KNOWLEDGE_INPUT_MISSING"},
                                       {"artifactIds", json::Json::array()}}})
      .dump();
}

// A squad leader's turn waits for its delegations, announces the pause once, resumes with their
// results, and its second turn completes once the same results are seen again.
TEST_F(InteractionAttemptTest, ALeaderWaitsForItsDelegationsAndResumesWithTheirResults) {
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  // The final list as the runner should have parsed it. It has to agree field by field with
  // progress("SUCCEEDED", "FAILED"), because the prompt expected at the second start is built from
  // it.
  std::vector<control_plane::DelegationProgress> ended;
  ended.push_back({.delegation_id = "d1",
                   .attempt_id = "att-1",
                   .state = "SUCCEEDED",
                   .summary = "写好了报告",
                   .failure_code = std::nullopt,
                   .artifact_ids = {"0a0a0a0a-0000-4000-8000-00000000000a"}});
  ended.push_back({.delegation_id = "d2",
                   .attempt_id = std::nullopt,
                   .state = "FAILED",
                   .summary = "没有资料",
                   .failure_code = "TASK_KNOWLEDGE_INPUT_MISSING",
                   .artifact_ids = {}});
  const json::Json resumed_run = {
      {"args", {"--probe-resume", "sess-1", delegation_results_prompt(ended)}},
      {"steps", {line("text", {{"text", kInteractionAnswer}}), line("completed")}}};
  // The first turn delegates and ends without a result line. Its text ends in "pass" on purpose:
  // that is a word the masker may hold back, which the check of the text before the pause relies
  // on.
  const fs::path agent = rig.install_scenario(
      ProviderKind::kClaudeCode,
      scenario(
          {line("started", {{"session", "sess-1"}}),
           line("tool_call", {{"tool", "work_item_delegate_to_direct_report"}, {"input", "{}"}}),
           line("text", {{"text", "已派单，两项都交给了下级，结果都会 pass"}}), line("completed")},
          json::Json::array({resumed_run})));
  RoutingControlPlane cp(claim("CLAUDE_CODE", "汇总小队成果"));
  const std::string route = "GET " + kAttempt + "/delegation-progress";
  cp.answer(route, [list = progress("SUCCEEDED", "FAILED")](const RecordedRequest&) {
    return json_answer(list);
  });
  // Three polls that do not end the wait: one delegation still running, a server error, and one
  // still running while the other has failed. After them the standing answer above reports both as
  // ended.
  cp.answer_first(
      route, {json_answer(progress("RUNNING", "SUCCEEDED")), ScriptedResponse::text(500, "busy"),
              json_answer(progress("RUNNING", "FAILED"))});

  const auto result = rig.run(cp, settings(&quick_));

  // The leader claimed success over a failed delegation: a partial result.
  EXPECT_EQ(
      describe(result),
      "completed|下级执行已结束，其中存在失败、取消或过期的任务，尚未全部完成。\n仓库只有一个 "
      "README。|1");
  EXPECT_EQ(testing::FakeAgentDir::starts(agent).size(), 2U);
  // Three scripted answers, a fourth that shows both delegations ended and lets the turn resume,
  // and a fifth at the end of the second turn, which finds the same results and lets the run
  // complete.
  EXPECT_EQ(cp.requests_to(route).size(), 5U);
  const auto messages = message_lines(cp);
  // The wait took several polls, but the pause is announced only once.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "PROGRESS 主管本轮已暂停，等待下级执行结束后继续汇总。"),
            1);
  // The pause ends the turn's text: a word the masker still held goes out before it.
  const auto pause = std::find(messages.begin(), messages.end(),
                               "PROGRESS 主管本轮已暂停，等待下级执行结束后继续汇总。");
  std::string before;
  for (auto it = messages.begin(); it != pause; ++it) {
    // Joins the text messages sent before the pause, cutting off "TEXT ", which is five
    // characters. Because they are joined, the check does not depend on how the text was split
    // into messages.
    if (it->starts_with("TEXT ")) before += it->substr(5);
  }
  EXPECT_EQ(before, "已派单，两项都交给了下级，结果都会 pass")
      << ::testing::PrintToString(messages);
  // Exactly one retry line, for the single HTTP 500; polls that merely find work still running do
  // not write it.
  EXPECT_EQ(lines_.count("DELEGATION_PROGRESS_RETRY"), 1U);
}

// Delivered files: the evidence calls at start and at the pump's entry, and the judgement.
TEST_F(InteractionAttemptTest, ArtifactDelivery) {
  const std::string id = "0a0a0a0a-0000-4000-8000-00000000000a";
  const std::string other = "0b0b0b0b-0000-4000-8000-00000000000b";
  struct Case {
    std::string name;
    // The task given to the agent. Its wording matters: one brief asks for a new PDF, the other
    // for a report that exists already, and the judgement at the end depends on what was asked
    // for.
    std::string brief;
    std::vector<json::Json> steps;
    std::function<void(RoutingControlPlane&)> setup;
    std::string outcome;
    std::vector<std::string> events;
  };
  const json::Json started = line("started", {{"session", "sess-1"}});
  const json::Json upload = line("tool_call", {{"tool", "attachment_upload"}, {"input", "{}"}});
  // The upload tool's result, which names the new file by its link. For a requested file, success
  // takes both this upload and the same link in the visible answer.
  const json::Json uploaded =
      line("tool_result", {{"tool", "attachment_upload"}, {"output", "attachment://" + id}});
  // Puts the text between the marker and the result line. With an empty text the agent claims
  // success and shows nothing, which is the blank case below.
  const auto answer = [](std::string text) {
    return line("text", {{"text", "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n" + text +
                                      "\nDRAVON_RESULT: SUCCEEDED"}});
  };
  const json::Json done = line("completed");
  // Returns a setup that answers the existing-artifact check with this body. The body is copied
  // into both lambdas, so it lives as long as the handler does.
  const auto existing = [](std::string body) {
    return [body](RoutingControlPlane& cp) {
      cp.answer("GET " + kAttempt + "/existing-artifact-delivery",
                [body](const RecordedRequest&) { return json_answer(body); });
    };
  };
  const std::vector<Case> cases = {
      {"uploaded and linked",
       "请生成一份 PDF 报告",
       {started, upload, uploaded, answer("报告见 attachment://" + id), done},
       [](RoutingControlPlane&) {},
       "completed|报告见 attachment://" + id + "|1",
       {"STARTED", "SUCCEEDED"}},
      {"the existing-artifact check fails at start",
       "请生成一份 PDF 报告",
       {started, done},
       existing("not json"),
       "completed|已有成果核验响应无效|0",
       {"FAILED:TASK_ARTIFACT_EVIDENCE_UNAVAILABLE"}},
      {"the existing-artifact check cannot be reached",
       "请生成一份 PDF 报告",
       {started, done},
       [](RoutingControlPlane& cp) {
         // Breaks the connection instead of answering. The failure is then reported as one of the
         // network, while an unreadable answer to the same call, in the case before, counts as
         // missing evidence. Both come before the agent starts, so neither list has STARTED.
         cp.answer("GET " + kAttempt + "/existing-artifact-delivery", [](const RecordedRequest&) {
           ScriptedResponse reset;
           reset.kind = ScriptedResponse::Kind::Reset;
           return reset;
         });
       },
       "completed|CLI_HTTP_CONNECTION_RESET|0",
       {"FAILED:CONTROL_PLANE_NETWORK_FAILURE"}},
      {"delivered files cannot be read at the pump's entry",
       "请生成一份 PDF 报告",
       {started, done},
       [](RoutingControlPlane& cp) {
         // This evidence is read once the pump has begun, so STARTED has been reported by the time
         // the run fails, unlike in the two cases above.
         cp.answer("GET " + kAttempt + "/delivered-artifacts",
                   [](const RecordedRequest&) { return ScriptedResponse::text(500, "down"); });
       },
       "completed|读取已交付产物失败：HTTP 500|0",
       {"STARTED", "FAILED:TASK_ARTIFACT_EVIDENCE_UNAVAILABLE"}},
      {"a blank success without the file",
       "请生成一份 PDF 报告",
       {started, answer(""), done},
       [](RoutingControlPlane&) {},
       "completed|任务未完成：用户明确要求生成文件产物，但本次执行没有完成 attachment_upload "
       "上传，或最终可见输出没有引用本轮上传返回的 attachment:// 链接|0",
       {"STARTED", "FAILED:TASK_ARTIFACT_DELIVERY_INCOMPLETE"}},
      {"existing files linked",
       "把上次的报告再发我",
       {started, answer("在这里 attachment://" + id), done},
       existing(R"({"requested":true,"status":"READY","artifacts":[{"id":")" + id +
                R"(","fileName":"报告.pdf"}]})"),
       "completed|在这里 attachment://" + id + "|1",
       {"STARTED", "SUCCEEDED"}},
      {"ambiguous existing files ask the user",
       "把上次的报告再发我",
       {started, answer("好"), done},
       [&](RoutingControlPlane& cp) {
         // existing() only makes the setup, so it is called on the server at once. Two files fit
         // the request and the agent's answer links neither, so the user has to choose between
         // them.
         existing(R"({"requested":true,"status":"AMBIGUOUS","artifacts":[{"id":")" + id +
                  R"(","fileName":"a.pdf"},{"id":")" + other + R"(","fileName":"b.pdf"}]})")(cp);
         cp.answer("POST " + kAttempt + "/human-requests",
                   [](const RecordedRequest&) { return json_answer(R"({"requestId":"hr-1"})"); });
         cp.answer("GET " + kAttempt + "/human-requests/hr-1",
                   [](const RecordedRequest&) { return json_answer(R"({"status":"EXPIRED"})"); });
       },
       "completed|等待用户补充或人工介入已过期，执行终止|0",
       {"STARTED", "INPUT_REQUESTED", "FAILED:TASK_BLOCKED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    install_probe_agent(rig, c.steps);
    RoutingControlPlane cp(claim("CLAUDE_CODE", c.brief));
    c.setup(cp);

    const auto result = rig.run(cp, settings(&quick_));

    EXPECT_EQ(describe(result), c.outcome);
    EXPECT_EQ(event_lines(cp), c.events);
  }
}

// The runner stops while the platform holds one of the run's calls that a stop makes pointless,
// before the agent starts or while it runs: the call ends with the stop, and the run is given
// back, not failed, while the call is still held, not once the platform lets it go.
TEST_F(InteractionAttemptTest, AStopWhileThePlatformHoldsACallOfTheRunGivesTheRunBackAtOnce) {
  const json::Json started = line("started", {{"session", "sess-1"}});
  const json::Json approval = {{"probe", "approval"},
                               {"action", "Bash"},
                               {"target", "rm -rf build"},
                               {"id", 11},
                               {"option", "allow"}};
  const json::Json asks = {{"stdout", approval.dump() + "\n"}};
  const json::Json blocked = line("text", {{"text", kBlocked}});
  const json::Json answer = line("text", {{"text", kInteractionAnswer}});
  const json::Json done = line("completed");
  // Ten minutes, far longer than the test may take, so the agent does not end the run by exiting;
  // the stop has to.
  const json::Json sleeps = {{"sleep_ms", 600000}};
  // The agent for the approval cases: it reads its start line, opens the session, asks, and then
  // waits for an answer that does not come while the call is held.
  const std::vector<json::Json> asking = {
      {{"read_line", true}}, started, asks, {{"read_line", true}}, sleeps};
  const std::string before_start = "released|daemon 正在关闭，已停止启动准备";
  const std::string while_running = "released|" + std::string(kStoppingPump);
  struct Case {
    std::string name;
    bool rpc;  // an agent that asks for approvals
    std::vector<json::Json> steps;
    std::string held;  // the route the platform holds, from its `held_from`th request on
    // Counted from 0, so 0 holds the very first request and 1 lets one through before it holds.
    int held_from;
    std::string outcome;
    std::string earlier = "{}";  // the answer to the requests before
  };
  // The first three calls come before the pump, so their runs are given back as never fully
  // started; the others happen inside it and give its own reason. The last case holds from the
  // second request on, because the same route has already been asked once before the start.
  const std::vector<Case> cases = {
      {"the artifact evidence before the start",
       false,
       {started, sleeps},
       "GET " + kAttempt + "/existing-artifact-delivery",
       0,
       before_start},
      {"the session's resolution",
       false,
       {started, sleeps},
       "POST " + kAttempt + "/session:resolve",
       0,
       before_start},
      {"the report that the agent started",
       false,
       {started, sleeps},
       "POST " + kAttempt + "/events",
       0,
       before_start},
      {"the renewal at the pump's entry",
       false,
       {started, sleeps},
       "POST " + kLease + ":keepalive",
       0,
       while_running},
      {"an approval's request", true, asking, "POST " + kAttempt + "/approvals", 0, while_running},
      {"an approval's poll", true, asking, "GET " + kAttempt + "/approvals/ap-1", 0, while_running},
      {"a request to a person",
       false,
       {started, blocked, done},
       "POST " + kAttempt + "/human-requests",
       0,
       while_running},
      {"a person's poll",
       false,
       {started, blocked, done},
       "GET " + kAttempt + "/human-requests/hr-1",
       0,
       while_running},
      {"the delegations' progress at the turn's end",
       false,
       {started, answer, done},
       "GET " + kAttempt + "/delegation-progress",
       0,
       while_running},
      {"the artifact evidence at the turn's end",
       false,
       {started, answer, done},
       "GET " + kAttempt + "/existing-artifact-delivery",
       1,
       while_running,
       R"({"requested":false,"status":"NOT_REQUESTED","artifacts":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    const ProviderKind kind = c.rpc ? ProviderKind::kHermes : ProviderKind::kClaudeCode;
    rig.add_adapter(c.rpc ? rpc_probe_record(kind) : probe::record(kind));
    (void)rig.install_scenario(
        kind, json::Json{{"steps", json::Json(c.steps)}, {"runs", json::Json::array()}}.dump());
    RoutingControlPlane cp(claim(c.rpc ? "HERMES" : "CLAUDE_CODE", "调用外部接口"));
    cp.answer("POST " + kAttempt + "/approvals",
              [](const RecordedRequest&) { return json_answer(R"({"approvalId":"ap-1"})"); });
    cp.answer("POST " + kAttempt + "/human-requests",
              [](const RecordedRequest&) { return json_answer(R"({"requestId":"hr-1"})"); });
    // What the server's handlers and the test's thread share, all of it guarded by the mutex.
    // released_while_held stays empty until the lease is given back, so a release that never came
    // differs from one that came too late.
    struct Hold {
      std::mutex mutex;
      std::condition_variable changed;
      int seen = 0;
      int holding = 0;
      bool let_go = false;
      std::optional<bool> released_while_held;
    };
    // Shared ownership: the handlers each keep a copy, so the state lives as long as any of them.
    auto hold = std::make_shared<Hold>();
    // Set after the two answers above, so it takes the place of one of them when the case holds
    // that very route.
    cp.answer(c.held, [hold, &rig, c](const RecordedRequest&) {
      std::unique_lock lock(hold->mutex);
      // With held_from 1, the first request sees 0 and gets the earlier answer; the second sees 1
      // and is held.
      if (hold->seen++ < c.held_from) return json_answer(c.earlier);
      ++hold->holding;
      // The stop is raised from inside the held call, which proves that the runner is waiting for
      // this answer when it comes. No timing guess is needed.
      rig.stop = true;
      // Waiting gives up the mutex, so the release handler can take it and see the call still
      // counted as held. The time limit keeps a failing run from hanging the test.
      hold->changed.wait_for(lock, testing::kPatience, [&] { return hold->let_go; });
      --hold->holding;
      return ScriptedResponse::text(503, "held");
    });
    // Giving the run back deletes its lease. This notes whether the platform was still holding the
    // call at that moment.
    cp.answer("DELETE " + kLease, [hold](const RecordedRequest&) {
      const std::lock_guard lock(hold->mutex);
      hold->released_while_held = hold->holding > 0;
      return ScriptedResponse::no_content();
    });
    // The held call would wait far longer than the test: only the stop ends it.
    const control_plane::SecretExchange patient = test::patient_exchange(cp.base_url());

    const std::string outcome = describe(rig.run(patient, cp.base_url(), settings(nullptr)));
    {
      const std::lock_guard lock(hold->mutex);
      // Set only after the run has returned, so the held call cannot have been let go by the test
      // before the lease was released. The flag changes under the mutex, so a handler about to
      // wait cannot miss it.
      hold->let_go = true;
    }
    hold->changed.notify_all();

    EXPECT_EQ(outcome, c.outcome);
    const std::lock_guard lock(hold->mutex);
    // Compared with a filled optional, so the check fails both when the release came late and when
    // it did not come at all.
    EXPECT_EQ(hold->released_while_held, std::optional(true)) << "the release waited for the call";
    // A run given back must not also be reported as failed, whichever call the stop interrupted.
    for (const std::string& event : event_lines(cp)) {
      EXPECT_FALSE(event.starts_with("FAILED")) << event;
    }
  }
}

// The runner stops while the pump takes apart one read of the agent's output: the stop is seen
// before the next event, not once the whole read has been dispatched (on a busy machine that can
// take seconds of the stop's window), and the run is given back with what came before it.
TEST_F(InteractionAttemptTest, AStopIsSeenBetweenTheEventsOfOneRead) {
  // One write: text, the session's start, then more text. The platform is told of the stop as the
  // session is pinned, in the middle of the read.
  std::string burst = json::Json{{"probe", "text"}, {"text", "开头的话"}}.dump() + "\n" +
                      json::Json{{"probe", "started"}, {"session", "sess-1"}}.dump() + "\n";
  // Twenty more records in the same write, all starting with the same word, so a single search
  // below finds any of them that got through.
  for (int i = 0; i < 20; ++i) {
    burst += json::Json{{"probe", "text"}, {"text", "后续第 " + std::to_string(i) + " 行"}}.dump() +
             "\n";
  }
  AttemptRig rig;
  install_probe_agent(rig, {{{"stdout", burst}}, {{"sleep_ms", 600000}}});
  RoutingControlPlane cp(claim("CLAUDE_CODE", "调用外部接口"));
  // The stop is raised before the session call is answered. The pump handles the started record at
  // that point, so it meets the stop before it can turn to the next record, on a slow machine as
  // well as a fast one.
  cp.answer("PUT " + kAttempt + "/session", [&rig](const RecordedRequest&) {
    rig.stop = true;
    return ScriptedResponse::no_content();
  });

  const std::string outcome =
      describe(rig.run(test::patient_exchange(cp.base_url()), cp.base_url(), settings(nullptr)));

  EXPECT_EQ(outcome, "released|" + std::string(kStoppingPump));
  const std::vector<std::string> messages = message_lines(cp);
  // Looks for a part of a message, since neighbouring texts may have been joined into one.
  const auto has = [&](std::string_view text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  // The text before the session record was already dispatched when the stop came, so it must still
  // reach the platform although the run is given back.
  EXPECT_TRUE(has("开头的话")) << ::testing::PrintToString(messages);
  EXPECT_FALSE(has("后续")) << "the events after the stop were dispatched: "
                            << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace dravon::execution_loop
