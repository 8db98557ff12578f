// Whole attempts of the agent that prints plain lines, held to an agent whose text arrives in
// JSON: the same answer printed by each reaches the platform the same, as its transcript, its
// final answer, its result and its request to a person.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "providers/shared_adapter.hpp"

namespace dravon::execution_loop {
namespace {

using namespace attempt_fixture;

constexpr std::string_view kPlainSession = "0f8e2d4c-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
const std::string kPlainKey = "sk-live-0123456789abcdefghijklmnop";

// The record the runner drives an agent of this kind with.
const providers::adapter::SharedAdapter& table_record_of(ProviderKind kind) {
  for (const auto& record : providers::provider_records()) {
    if (record.kind == kind) return record;
  }
  std::abort();
}

// The fake agent's steps: Antigravity prints the text as it is and names its conversation in its
// log; Gemini opens its session and streams the text as one assistant message.
json::Json agent_steps(ProviderKind kind, const std::string& text) {
  if (kind == ProviderKind::kAntigravity) {
    return json::Json::array(
        {json::Json{{"stdout", text}},
         json::Json{{"append_after",
                     {{"flag", "--log-file"},
                      {"text", "conversation=" + std::string(kPlainSession) + "\n"}}}}});
  }
  const json::Json init{{"type", "init"}, {"session_id", kPlainSession}, {"model", "gemini-x"}};
  const json::Json message{
      {"type", "message"}, {"role", "assistant"}, {"content", text}, {"delta", true}};
  const json::Json result{{"type", "result"}, {"status", "success"}};
  return json::Json::array(
      {json::Json{{"stdout", init.dump() + "\n" + message.dump() + "\n" + result.dump() + "\n"}}});
}

// What the platform received of one attempt.
struct Received {
  std::string outcome;
  std::vector<std::string> events;    // kinds, with the failure code when there is one
  std::vector<std::string> messages;  // "KIND content"
  std::vector<std::string> human_requests;
};

Received run_agent(ProviderKind kind, const std::string& text) {
  AttemptRig rig;
  rig.add_adapter(table_record_of(kind));
  (void)rig.install(kind, agent_steps(kind, text).dump());
  RoutingControlPlane cp(
      claim(providers::adapter::provider_kind_names(kind).upper_name, "看一下仓库"));
  expire_human_requests(cp);
  Received received;
  received.outcome = describe(rig.run(cp));
  received.events = posted_event_kinds(cp);
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    const json::Json body = body_of(request);
    for (const auto& message : body["messages"]) {
      received.messages.push_back(message["kind"].get<std::string>() + " " +
                                  message["content"].get<std::string>());
    }
  }
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/human-requests")) {
    received.human_requests.push_back(request.body);
  }
  return received;
}

std::vector<std::string> of_kind(const std::vector<std::string>& messages, std::string_view kind) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kind) + " ";
  for (const std::string& message : messages) {
    if (message.starts_with(prefix)) out.push_back(message.substr(prefix.size()));
  }
  return out;
}

TEST(PlainTextAnswers, ReadAsTheSameTextInJson) {
  struct Case {
    const char* name;
    std::string text;
    std::string transcript;  // the TEXT messages joined; empty: the text as printed
    std::vector<std::string> final_responses;
    std::vector<std::string> events;
    std::string asked;  // the human request's prompt, empty when none is asked
  };
  const std::vector<Case> cases = {
      {"two answer lines",
       "第一行说明。\n第二行说明。\n\n```\n  缩进的代码\n```\n<!-- DRAVON_FINAL_RESPONSE_BEGIN "
       "-->\n完成了\n第二行答案\nDRAVON_RESULT: SUCCEEDED\n",
       "",
       {"完成了\n第二行答案"},
       {"STARTED", "SUCCEEDED"},
       ""},
      {"blocked",
       "需要你的确认\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n请告诉我要部署到哪个环境？\nDRAVON_"
       "RESULT: BLOCKED\n",
       "",
       {},
       {"STARTED", "INPUT_REQUESTED", "FAILED:TASK_BLOCKED"},
       "请告诉我要部署到哪个环境？"},
      {"a credential line before the marker",
       "Authorization: Bearer " + kPlainKey +
           "\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已配置好接口。\nDRAVON_RESULT: SUCCEEDED\n",
       "Authorization: [已脱敏]\n<!-- DRAVON_FINAL_RESPONSE_BEGIN "
       "-->\n已配置好接口。\nDRAVON_RESULT: "
       "SUCCEEDED\n",
       {"已配置好接口。"},
       {"STARTED", "SUCCEEDED"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received plain = run_agent(ProviderKind::kAntigravity, c.text);
    const Received in_json = run_agent(ProviderKind::kGemini, c.text);
    std::string transcript;
    for (const std::string& text : of_kind(plain.messages, "TEXT")) transcript += text;
    EXPECT_EQ(transcript, c.transcript.empty() ? c.text : c.transcript);
    EXPECT_EQ(of_kind(plain.messages, "FINAL_RESPONSE"), c.final_responses);
    EXPECT_EQ(plain.events, c.events);
    ASSERT_EQ(plain.human_requests.size(), c.asked.empty() ? 0U : 1U);
    if (!c.asked.empty()) {
      EXPECT_EQ(json::parse(plain.human_requests[0]).value_or(json::Json())["prompt"], c.asked);
    }
    for (const std::string& message : plain.messages) {
      EXPECT_FALSE(message.contains(kPlainKey)) << message;
    }
    EXPECT_EQ(plain.messages, in_json.messages);
    EXPECT_EQ(plain.events, in_json.events);
    EXPECT_EQ(plain.human_requests, in_json.human_requests);
    EXPECT_EQ(plain.outcome, in_json.outcome);
  }
}

}  // namespace
}  // namespace dravon::execution_loop
