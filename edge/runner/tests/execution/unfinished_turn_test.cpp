// A run that ends before its turn does (given back, or failed by the runner): the text the stream
// masker still holds (while a credential may be open in it) reaches the platform, masked as a text
// that ends there would be, before the last batch and the release or the failure's report.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

json::Json line(json::Json members) { return json::Json{{"stdout", members.dump() + "\n"}}; }

// The agent writes one line of text, then does what `then` says.
std::string agent_steps(const std::string& text, const std::vector<json::Json>& then) {
  json::Json steps = json::Json::array();
  steps.push_back(line({{"probe", "started"}, {"session", "sess-1"}}));
  steps.push_back(line({{"probe", "text"}, {"text", text}}));
  for (const json::Json& step : then) steps.push_back(step);
  return steps.dump();
}

const std::vector<json::Json> kWaits = {{{"sleep_ms", 60000}}};

ScriptedResponse refused(std::string_view code) {
  return ScriptedResponse::json(409, json::Json{{"code", std::string(code)}}.dump());
}

TEST(UnfinishedTurn, WhatTheMaskerHoldsGoesOutBeforeTheRunEnds) {
  const std::string messages_route = "POST " + kAttempt + "/messages";
  using Sent = std::shared_ptr<std::atomic<bool>>;
  struct Case {
    std::string name;
    std::string text;              // the agent's one line
    std::string posted;            // the TEXT messages, joined
    std::vector<json::Json> then;  // what the agent does after its line
    // Sets up how the run ends, most of them once the first batch has been taken.
    std::function<void(RoutingControlPlane&, AttemptRig&, LoopSettings&, Sent)> ending;
    std::string outcome;  // describe() of the result, up to its first '|' after the kind
  };
  const std::string long_value(6750, 'Q');
  const dravon::test::TempDir markers;
  const std::filesystem::path flood = markers.path() / "flood";
  const auto answered = [](Sent sent) {
    return [sent](const RecordedRequest&) {
      sent->store(true);
      return ScriptedResponse::json(200, "{}");
    };
  };
  const std::vector<Case> cases = {
      {"the platform ends the execution",
       "Result summary follows. Authorization: Bearer abc" + long_value,
       "Result summary follows. Authorization: [已脱敏]", kWaits,
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings&, Sent sent) {
         cp.answer(messages_route, answered(sent));
         cp.answer("GET " + kAttempt + "/status", [sent](const RecordedRequest&) {
           return ScriptedResponse::json(
               200, sent->load() ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
         });
       },
       "released|服务端已取消、终结或接管执行"},
      {"the runner stops", "Hello user, result is 42. Next the api_",
       "Hello user, result is 42. Next the api_", kWaits,
       [&](RoutingControlPlane& cp, AttemptRig& rig, LoopSettings&, Sent sent) {
         cp.answer(messages_route, [&rig, sent](const RecordedRequest&) {
           sent->store(true);
           rig.stop = true;
           return ScriptedResponse::json(200, "{}");
         });
       },
       "released|daemon 正在关闭，Provider 进程树已终止"},
      {"the lease is lost", "Saved the work. See the token", "Saved the work. See the token",
       kWaits,
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings& settings, Sent sent) {
         settings.driver.timing.renewal_interval = 50ms;
         cp.answer(messages_route, answered(sent));
         cp.answer("POST " + kLease + ":keepalive", [sent](const RecordedRequest&) {
           return sent->load() ? refused("EXECUTION_STALE_FENCE")
                               : ScriptedResponse::json(200, "{}");
         });
       },
       "released|独立续租被服务端拒绝："},
      {"the agent crashes",
       "Check the password: hunter2-secret",
       "Check the password: [已脱敏]",
       {{{"stderr", "segfault"}}, {{"exit", 139}}},
       [&](RoutingControlPlane&, AttemptRig&, LoopSettings&, Sent) {},
       "completed|"},
      {"the guardrail refuses a tool call",
       "Hello user, result is 42. Next the api_",
       "Hello user, result is 42. Next the api_",
       {line({{"probe", "tool_call"}, {"tool", "Bash"}, {"input", R"({"command":"rm -rf /"})"}}),
        {{"sleep_ms", 60000}}},
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings&, Sent) {
         cp.answer("POST " + kAttempt + "/guardrails:authorize", [](const RecordedRequest& r) {
           const bool bash = body_of(r)["action"]["tool"] == "Bash";
           return ScriptedResponse::json(
               200, bash ? R"({"decision":"DENY","reason":"不许删"})" : R"({"decision":"ALLOW"})");
         });
       },
       "released|不许删"},
      // The flood waits until the text has been read and its first part sent.
      {"standard error passes its limit",
       "Check the password: hunter2-secret",
       "Check the password: [已脱敏]",
       {{{"wait_for_file", flood.string()}},
        {{"stderr", std::string(100000, 'e')}},
        {{"sleep_ms", 60000}}},
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings&, Sent) {
         cp.answer(messages_route, [&](const RecordedRequest&) {
           std::ofstream(flood) << "go";
           return ScriptedResponse::json(200, "{}");
         });
       },
       "completed|读取提供商输出失败：OutputLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, agent_steps(c.text, c.then));
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    Lines lines;
    LoopSettings settings;
    settings.driver.lines = lines.sink();
    settings.pump.lines = lines.sink();
    c.ending(cp, rig, settings, std::make_shared<std::atomic<bool>>(false));

    const auto result = rig.run(cp, settings);

    EXPECT_TRUE(describe(result).starts_with(c.outcome)) << describe(result);
    std::string posted;
    for (const auto& request : cp.requests_to(messages_route)) {
      const json::Json body = body_of(request);
      for (const auto& message : body["messages"]) {
        if (message["kind"] == "TEXT") posted += message["content"].get<std::string>();
      }
    }
    EXPECT_EQ(posted, c.posted);
    // The last batch goes before the lease is given back.
    const auto requests = cp.requests();
    std::size_t last_batch = 0;
    std::size_t release = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (route_of(requests[i]) == messages_route) last_batch = i;
      if (route_of(requests[i]) == "DELETE " + kLease) release = i;
    }
    if (describe(result).starts_with("released")) {
      EXPECT_LT(last_batch, release);
    }
  }
}

// The agent's text and a failure read in one pass: the text reaches the platform, masked, and
// the run fails as the failure alone would fail it. The platform holds the session's binding
// until the agent has written both, so that the pass after it reads them together.
TEST(UnfinishedTurn, TextReadWithAFailureGoesOutBeforeIt) {
  const dravon::test::TempDir markers;
  const std::filesystem::path pinning = markers.path() / "pinning";
  const std::filesystem::path written = markers.path() / "written";
  // The text's line fills one read of standard output exactly, so it is parsed on its own
  // whenever the reader takes it.
  const std::string said = "Check the password: hunter2-secret";
  const std::string line_frame = line({{"probe", "text"}, {"text", ""}})["stdout"];
  const std::string text =
      std::string(providers::adapter::kStreamChunkBytes - line_frame.size() - said.size(), '.') +
      said;
  struct Case {
    std::string name;
    std::vector<json::Json> failure;  // what the agent writes after its text
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"standard error passes its limit",
       {{{"stderr", "e"}}},
       "completed|读取提供商输出失败：OutputLimit|0"},
      {"the agent's result comes with its text and standard error passes its limit",
       {line({{"probe", "completed"}}), {{"stderr", "e"}}},
       "completed|读取提供商输出失败：OutputLimit|0"},
      {"a later line does not parse",
       {{{"stdout", "not json\n"}}},
       "completed|读取提供商输出失败：InvalidOutput(\"提供商输出不是有效 JSON（category=Syntax, "
       "line=1, column=2, frame_bytes=8）\")|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pinning);
    std::filesystem::remove(written);
    // Standard error is filled to its limit first, so that one more byte passes it.
    json::Json steps = json::Json::array({{{"stderr_filler", 65536}},
                                          line({{"probe", "started"}, {"session", "sess-1"}}),
                                          {{"wait_for_file", pinning.string()}},
                                          line({{"probe", "text"}, {"text", text}}),
                                          {{"sleep_ms", 300}}});
    ASSERT_EQ(steps[3]["stdout"].get<std::string>().size(), providers::adapter::kStreamChunkBytes);
    for (const json::Json& step : c.failure) steps.push_back(step);
    steps.push_back({{"write_file", {{"path", written.string()}, {"text", "done"}}}});
    steps.push_back({{"sleep_ms", 60000}});
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, steps.dump());
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    cp.answer("PUT " + kAttempt + "/session", [&](const RecordedRequest&) {
      std::ofstream(pinning) << "go";
      EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(written); }));
      return ScriptedResponse::json(200, "{}");
    });
    LoopSettings settings;

    const auto result = rig.run(cp, settings);

    EXPECT_EQ(describe(result), c.outcome);
    std::string posted;
    for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
      const json::Json body = body_of(request);
      for (const auto& message : body["messages"]) {
        if (message["kind"] == "TEXT") posted += message["content"].get<std::string>();
      }
    }
    EXPECT_EQ(posted, text.substr(0, text.size() - said.size()) + "Check the password: [已脱敏]");
  }
}

}  // namespace
}  // namespace dravon::execution_loop
