// Whole attempts while the platform holds the run's status check or its usage report: the pump
// goes on beside the held request, so a stop, a TERMINAL status or a lost lease that comes
// meanwhile gives the run back with the messages that wait delivered, and the release comes
// without waiting for the held request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/pump.hpp"
#include "execution/report_fixture.hpp"
#include "testing/patience.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop::held_status_usage {
namespace {

using namespace attempt_fixture;

const std::string kMessagesRoute = "POST " + kAttempt + "/messages";
const std::string kStatusRoute = "GET " + kAttempt + "/status";
const std::string kUsageRoute = "POST usage";
const std::string kKeepaliveRoute = "POST " + kLease + ":keepalive";
// What the agent writes once the held request has reached the platform.
const std::string kLateLine = "扣留期间写下的进度";

json::Json probe(std::string_view kind, json::Json members = json::Json::object()) {
  members["probe"] = std::string(kind);
  return json::Json{{"stdout", members.dump() + "\n"}};
}

// What the platform saw, in the order it saw it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int now_held = 0;
  bool ever_held = false;
  bool let_go = false;
  // The first request carrying the late line came while the other request was held; that one
  // was refused for now (503), and the event came then.
  std::optional<bool> late_line_while_held;
  bool event = false;
  // A later request carrying it was taken.
  bool late_line_taken = false;
  // When the lease came back: whether the late line had been taken, and the other request was
  // still held.
  std::optional<bool> taken_before_release;
  std::optional<bool> released_while_held;
  std::string giving_back;
};
using SeenPtr = std::shared_ptr<Seen>;

enum class Held { kStatus, kUsage };
enum class Event { kStop, kTerminal, kLeaseLost };

struct Case {
  std::string name;
  Held held;
  Event event;
  std::string outcome;  // the start of describe()'s text
};

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const dravon::test::TempDir markers;
  const std::filesystem::path held_marker = markers.path() / "held";
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back(probe("usage", {{"model", "m"}, {"input", 10}, {"output", 2}}));
  steps.push_back({{"wait_for_file", held_marker.string()}});
  steps.push_back(probe("progress", {{"text", kLateLine}}));
  // Works on until it is ended.
  steps.push_back({{"sleep_ms", 600000}});
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  auto seen = std::make_shared<Seen>();
  LoopSettings settings;
  Lines lines;
  settings.driver.lines = lines.sink();
  settings.pump.lines = lines.sink();
  if (c.event == Event::kLeaseLost)
    settings.driver.timing.renewal_interval = std::chrono::milliseconds(50);

  const auto hold = [seen, held_marker](ScriptedResponse answer) {
    std::unique_lock lock(seen->mutex);
    ++seen->now_held;
    if (!seen->ever_held) {
      seen->ever_held = true;
      std::ofstream(held_marker) << "held";
    }
    seen->changed.notify_all();
    seen->changed.wait_for(lock, testing::kPatience, [&] { return seen->let_go; });
    --seen->now_held;
    return answer;
  };
  const auto status_now = [seen] {
    const std::lock_guard lock(seen->mutex);
    return ScriptedResponse::json(
        200, seen->event ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
  };
  if (c.held == Held::kStatus) {
    cp.answer(kStatusRoute, [hold](const RecordedRequest&) {
      return hold(ScriptedResponse::json(200, R"({"status":"ACTIVE"})"));
    });
  } else {
    cp.answer(kUsageRoute, [hold](const RecordedRequest&) {
      return hold(ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})"));
    });
    cp.answer(kStatusRoute, [status_now](const RecordedRequest&) { return status_now(); });
  }
  if (c.event == Event::kLeaseLost) {
    cp.answer(kKeepaliveRoute, [seen](const RecordedRequest&) {
      const std::lock_guard lock(seen->mutex);
      return seen->event ? ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE"})")
                         : ScriptedResponse::json(200, "{}");
    });
  }
  cp.answer(kMessagesRoute, [seen, &rig, event = c.event](const RecordedRequest& request) {
    if (request.body.find(kLateLine) == std::string::npos) return ScriptedResponse::json(200, "{}");
    const std::lock_guard lock(seen->mutex);
    if (!seen->late_line_while_held) {
      seen->late_line_while_held = seen->now_held > 0;
      seen->event = true;
      if (event == Event::kStop) rig.stop = true;
      return ScriptedResponse::text(503, "busy");
    }
    seen->late_line_taken = true;
    return ScriptedResponse::json(200, "{}");
  });
  cp.answer("DELETE " + kLease, [seen](const RecordedRequest&) {
    const std::lock_guard lock(seen->mutex);
    seen->taken_before_release = seen->late_line_taken;
    seen->released_while_held = seen->now_held > 0;
    return ScriptedResponse::no_content();
  });
  rig.note = [seen](std::string_view line) {
    if (!line.starts_with(kGivingBack)) return;
    const std::lock_guard lock(seen->mutex);
    if (seen->giving_back.empty()) seen->giving_back = line;
  };
  // Requests wait far longer than the test: the held one ends only when the runner ends it.
  const control_plane::SecretExchange patient = test::patient_exchange(cp.base_url());

  const std::string outcome = describe(rig.run(patient, cp.base_url(), settings));
  {
    const std::lock_guard lock(seen->mutex);
    seen->let_go = true;
  }
  seen->changed.notify_all();

  EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  const std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->ever_held);
  EXPECT_EQ(seen->late_line_while_held, std::optional(true))
      << "the pump sent nothing while the request was held";
  EXPECT_EQ(seen->taken_before_release, std::optional(true))
      << "the run was given back without the messages that waited";
  EXPECT_EQ(seen->released_while_held, std::optional(true))
      << "the release waited for the held request";
  EXPECT_TRUE(seen->giving_back.starts_with(std::string(kGivingBack) + std::string(kAttemptId) +
                                            "：" +
                                            c.outcome.substr(std::string_view("released|").size())))
      << seen->giving_back;
}

const std::string kStopping = "released|daemon 正在关闭，Provider 进程树已终止";
const std::string kLeaseLostOutcome = "released|独立续租被服务端拒绝：";

TEST(HeldStatusOrUsage, WhatComesWhileTheStatusCheckIsHeldEndsTheRunWithItsMessages) {
  const Case cases[] = {
      {"the runner stops", Held::kStatus, Event::kStop, kStopping},
      {"the lease is lost", Held::kStatus, Event::kLeaseLost, kLeaseLostOutcome},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(HeldStatusOrUsage, WhatComesWhileTheUsageReportIsHeldEndsTheRunWithItsMessages) {
  const Case cases[] = {
      {"the runner stops", Held::kUsage, Event::kStop, kStopping},
      {"the platform ends the execution", Held::kUsage, Event::kTerminal,
       "released|服务端已取消、终结或接管执行"},
      {"the lease is lost", Held::kUsage, Event::kLeaseLost, kLeaseLostOutcome},
  };
  for (const Case& c : cases) run_case(c);
}

// The turn ends while the platform holds the status check; the terminal report goes, and the held
// check is answered TERMINAL once the platform has the report, before the report's own answer
// comes. That TERMINAL is the report's doing: the run ends as reported, not given back.
TEST(HeldStatusOrUsage, AStatusCheckOutWhenTheTerminalReportGoesIsNotActedOn) {
  const std::string answer =
      "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: "
      "SUCCEEDED";
  const dravon::test::TempDir markers;
  const std::filesystem::path held_marker = markers.path() / "held";
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back({{"wait_for_file", held_marker.string()}});
  steps.push_back(probe("text", {{"text", answer}}));
  steps.push_back(probe("completed"));
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  struct Order {
    std::mutex mutex;
    std::condition_variable changed;
    bool reported = false;
    bool status_answered = false;
    bool given_back = false;
  };
  auto order = std::make_shared<Order>();
  cp.answer(kStatusRoute, [order, held_marker](const RecordedRequest&) {
    std::unique_lock lock(order->mutex);
    std::ofstream(held_marker) << "held";
    order->changed.wait_for(lock, testing::kPatience, [&] { return order->reported; });
    order->status_answered = true;
    order->changed.notify_all();
    return ScriptedResponse::json(200, R"({"status":"TERMINAL"})");
  });
  cp.answer("POST " + kAttempt + "/events", [order](const RecordedRequest& request) {
    if (body_of(request)["event"]["kind"] != "SUCCEEDED") return ScriptedResponse::json(200, "{}");
    std::unique_lock lock(order->mutex);
    order->reported = true;
    order->changed.notify_all();
    order->changed.wait_for(lock, testing::kPatience, [&] { return order->status_answered; });
    // Time for the runner to take the status answer first; a runner that acts on it gives the
    // run back meanwhile, which ends the wait.
    order->changed.wait_for(lock, std::chrono::seconds(2), [&] { return order->given_back; });
    return ScriptedResponse::json(200, "{}");
  });
  rig.note = [order](std::string_view line) {
    if (!line.starts_with(kGivingBack)) return;
    const std::lock_guard lock(order->mutex);
    order->given_back = true;
    order->changed.notify_all();
  };
  const control_plane::SecretExchange patient = test::patient_exchange(cp.base_url());

  EXPECT_EQ(describe(rig.run(patient, cp.base_url(), LoopSettings{})),
            "completed|仓库只有一个 README。|1");
  const std::lock_guard lock(order->mutex);
  EXPECT_TRUE(order->status_answered);
  EXPECT_FALSE(order->given_back);
  EXPECT_TRUE(cp.requests_to("DELETE " + kLease).empty());
}

// The runner stops while the platform holds the session's pinning, which a stop makes pointless:
// the call ends with the stop, and the run is given back while the pinning is still held, not once
// the platform lets it go.
TEST(HeldStatusOrUsage, AStopWhileThePlatformHoldsTheSessionsPinningGivesTheRunBackAtOnce) {
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back({{"sleep_ms", 600000}});
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  struct Pinning {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool let_go = false;
    std::optional<bool> released_while_held;
  };
  auto held = std::make_shared<Pinning>();
  cp.answer("PUT " + kAttempt + "/session", [held, &rig](const RecordedRequest&) {
    std::unique_lock lock(held->mutex);
    held->holding = true;
    rig.stop = true;
    held->changed.wait_for(lock, testing::kPatience, [&] { return held->let_go; });
    held->holding = false;
    return ScriptedResponse::no_content();
  });
  cp.answer("DELETE " + kLease, [held](const RecordedRequest&) {
    const std::lock_guard lock(held->mutex);
    held->released_while_held = held->holding;
    return ScriptedResponse::no_content();
  });
  // The held call would wait far longer than the test: only the stop ends it.
  const control_plane::SecretExchange patient = test::patient_exchange(cp.base_url());

  const std::string outcome = describe(rig.run(patient, cp.base_url(), LoopSettings{}));
  {
    const std::lock_guard lock(held->mutex);
    held->let_go = true;
  }
  held->changed.notify_all();

  EXPECT_TRUE(outcome.starts_with("released|")) << outcome;
  const std::lock_guard lock(held->mutex);
  EXPECT_EQ(held->released_while_held, std::optional(true))
      << "the release waited for the held pinning";
}

}  // namespace
}  // namespace dravon::execution_loop::held_status_usage
