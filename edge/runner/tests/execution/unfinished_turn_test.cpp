// A run that ends before its turn does: the text the stream masker still holds (while a
// credential may be open in it) reaches the platform, masked as a text that ends there would be,
// before the last batch and the release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

json::Json line(json::Json members) { return json::Json{{"stdout", members.dump() + "\n"}}; }

// The agent writes one line of text, then waits, or ends without its turn's end.
std::string agent_steps(const std::string& text, bool crashes) {
  json::Json steps = json::Json::array();
  steps.push_back(line({{"probe", "started"}, {"session", "sess-1"}}));
  steps.push_back(line({{"probe", "text"}, {"text", text}}));
  if (crashes) {
    steps.push_back({{"stderr", "segfault"}});
    steps.push_back({{"exit", 139}});
  } else {
    steps.push_back({{"sleep_ms", 60000}});
  }
  return steps.dump();
}

ScriptedResponse refused(std::string_view code) {
  return ScriptedResponse::json(409, json::Json{{"code", std::string(code)}}.dump());
}

TEST(UnfinishedTurn, WhatTheMaskerHoldsGoesOutBeforeTheRelease) {
  const std::string messages_route = "POST " + kAttempt + "/messages";
  using Sent = std::shared_ptr<std::atomic<bool>>;
  struct Case {
    std::string name;
    std::string text;    // the agent's one line
    std::string posted;  // the TEXT messages, joined
    bool crashes = false;
    // Ends the run once the first batch has been taken.
    std::function<void(RoutingControlPlane&, AttemptRig&, LoopSettings&, Sent)> ending;
    std::string outcome;  // describe() of the result, up to its first '|' after the kind
  };
  const std::string long_value(6750, 'Q');
  const auto answered = [](Sent sent) {
    return [sent](const RecordedRequest&) {
      sent->store(true);
      return ScriptedResponse::json(200, "{}");
    };
  };
  const std::vector<Case> cases = {
      {"the platform ends the execution",
       "Result summary follows. Authorization: Bearer abc" + long_value,
       "Result summary follows. Authorization: [已脱敏]", false,
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings&, Sent sent) {
         cp.answer(messages_route, answered(sent));
         cp.answer("GET " + kAttempt + "/status", [sent](const RecordedRequest&) {
           return ScriptedResponse::json(
               200, sent->load() ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
         });
       },
       "released|服务端已取消、终结或接管执行"},
      {"the runner stops", "Hello user, result is 42. Next the api_",
       "Hello user, result is 42. Next the api_", false,
       [&](RoutingControlPlane& cp, AttemptRig& rig, LoopSettings&, Sent sent) {
         cp.answer(messages_route, [&rig, sent](const RecordedRequest&) {
           sent->store(true);
           rig.stop = true;
           return ScriptedResponse::json(200, "{}");
         });
       },
       "released|daemon 正在关闭，Provider 进程树已终止"},
      {"the lease is lost", "Saved the work. See the token", "Saved the work. See the token", false,
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings& settings, Sent sent) {
         settings.driver.timing.renewal_interval = 50ms;
         cp.answer(messages_route, answered(sent));
         cp.answer("POST " + kLease + ":keepalive", [sent](const RecordedRequest&) {
           return sent->load() ? refused("EXECUTION_STALE_FENCE")
                               : ScriptedResponse::json(200, "{}");
         });
       },
       "released|独立续租被服务端拒绝："},
      {"the agent crashes", "Check the password: hunter2-secret", "Check the password: [已脱敏]",
       true, [&](RoutingControlPlane&, AttemptRig&, LoopSettings&, Sent) {}, "completed|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, agent_steps(c.text, c.crashes));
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

}  // namespace
}  // namespace dravon::execution_loop
