// One heartbeat against a fake platform: what its answers do to the failure count and the states.
#include "daemon/heartbeat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "daemon/platform_client.hpp"
#include "daemon/tool_inventory.hpp"
#include "testing/fake_platform.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::self_host {
namespace {

using Route = testing::FakePlatform::Route;
using testing::ScriptedResponse;

// Both states get the same in-flight counter and the same stop flag. There are two of them so that
// a test can see an answer reach every state in the vector and not just the first.
std::vector<executor::ExecutorState> two_states() {
  const auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  return {executor::ExecutorState::with_shared_runtime(in_flight, stop),
          executor::ExecutorState::with_shared_runtime(in_flight, stop)};
}

TEST(Heartbeat, AnswersDecideTheFailureCountAndTheBlocks) {
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::uint32_t failures_after;  // from 4 before
    // Expected block_code of both states: 1 for a refused credential, 2 for an incompatible
    // version, 0 for the rest. A 429 problem counts as a failure but blocks nothing.
    std::uint8_t block;
    std::string line;  // prefix of the one logged line; empty: nothing logged
  } cases[] = {
      {"accepted", ScriptedResponse::json(200, testing::heartbeat_ack()), 0, 0, ""},
      {"garbage", ScriptedResponse::json(200, "{\"acceptedAt\":"), 5, 0,
       "Runner 心跳失败：无法连接控制平面（"},
      {"incomplete", ScriptedResponse::json(200, "{}"), 5, 0,
       "Runner 心跳失败：无法连接控制平面（"},
      {"closed", ScriptedResponse::close_without_answer(), 5, 0,
       "Runner 心跳失败：无法连接控制平面（"},
      {"other problem", testing::problem_answer(429, "RATE_LIMITED"), 5, 0,
       "Runner 心跳失败：RATE_LIMITED"},
      {"credential refused", testing::problem_answer(401, "RUNNER_CREDENTIAL_INVALID"), 5, 1,
       "Runner 心跳失败：RUNNER_CREDENTIAL_INVALID"},
      {"incompatible", testing::problem_answer(426, "CLIENT_VERSION_MISMATCH"), 5, 2,
       "Runner 心跳失败：CLIENT_VERSION_MISMATCH"},
  };
  // Each case gets a platform of its own, so a queued answer or a recorded request cannot carry
  // over into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform platform;
    platform.enqueue(Route::kHeartbeat, c.answer);
    const auto platform_client = client(platform.base_url());
    ASSERT_TRUE(platform_client.has_value());
    const auto states = two_states();
    std::vector<std::string> lines;
    const HeartbeatTarget target{*platform_client, "0190a5b0-0000-7000-8000-000000000003",
                                 "secret"};
    // The 4 is the failure count before this heartbeat: a failed one gives 4 + 1 = 5, an accepted
    // one starts again at 0. The 5 handed to build_heartbeat is the slot count and has no bearing
    // on failures_after.
    const auto after = send_heartbeat(target, build_heartbeat({}, 5, true), states, 4,
                                      [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(after, c.failures_after);
    for (const auto& state : states) {
      EXPECT_EQ(state.block_code->load(), c.block);
      // A block also moves the next claim to kNeverMillis, so both fields must change together. A
      // plain failure leaves it at 0.
      EXPECT_EQ(state.next_claim_millis->load(), c.block != 0 ? executor::kNeverMillis : 0u);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // An assertion, not an expectation: lines[0] below must exist.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
  }
}

TEST(Heartbeat, ToolsAreUnavailableWhileClaimsAreNot) {
  const std::vector<RunnerDetectedTool> tools = {
      {"CODEX", "/opt/codex", "0.5", "HEALTHY", {"stale"}, std::nullopt}};
  {
    // The lock ends with this block, before build_heartbeat reads the same cache.
    const std::lock_guard lock(discovered_model_cache().mutex);
    discovered_model_cache().models["CODEX"] = {"gpt-5", "gpt-5-mini"};
  }
  const auto enabled = build_heartbeat(tools, 7, true);
  EXPECT_EQ(enabled.totalSlots, 7);
  EXPECT_EQ(enabled.availableSlots, 7);
  ASSERT_EQ(enabled.detectedTools.size(), 1u);
  EXPECT_EQ(enabled.detectedTools[0].health, "HEALTHY");
  // The cached models replace the tool's own "stale" entry in the heartbeat.
  EXPECT_EQ(enabled.detectedTools[0].models, (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  // With claims disabled the total stays at 7, but no slot is available and the healthy tool is
  // reported as unavailable.
  const auto disabled = build_heartbeat(tools, 7, false);
  EXPECT_EQ(disabled.totalSlots, 7);
  EXPECT_EQ(disabled.availableSlots, 0);
  EXPECT_EQ(disabled.detectedTools[0].health, "UNAVAILABLE");
  EXPECT_EQ(tools[0].models, std::vector<std::string>{"stale"});  // the list itself is untouched
  // The cache outlives this test, so its entry is taken out again; otherwise later tests in the
  // same process would find these models for CODEX.
  const std::lock_guard lock(discovered_model_cache().mutex);
  discovered_model_cache().models.erase("CODEX");
}

// Every request gets its result, in order; one with a bad id is skipped; a failed report is
// not sent again.
TEST(Heartbeat, LocalSkillRequestsAreAnsweredOnce) {
  // The answers log to the configuration folder's daemon.log: one of the test's own.
  const dravon::test::TempDir config;
  ::setenv("DRAVON_CONFIG_DIR", config.path().c_str(), 1);
  testing::FakePlatform platform;
  // Of the three requests the first has a kind in lower case, the second an id that is not a UUID,
  // and the third a known kind with an unknown protocol family.
  platform.enqueue(
      Route::kHeartbeat,
      ScriptedResponse::json(
          200,
          testing::heartbeat_ack(
              R"([{"id":"0190a5b0-0000-7000-8000-0000000000a1","kind":"list","protocolFamily":"CODEX"},)"
              R"({"id":"bad","kind":"LIST","protocolFamily":"CODEX"},)"
              R"({"id":"0190a5b0-0000-7000-8000-0000000000a2","kind":"MODELS","protocolFamily":"FOO"}])")));
  // The connection of the first report is dropped. That the second report still comes shows that
  // one failed report does not hold up the requests after it.
  platform.enqueue(Route::kLocalSkillResult, ScriptedResponse::close_without_answer());
  const auto platform_client = client(platform.base_url());
  ASSERT_TRUE(platform_client.has_value());
  const HeartbeatTarget target{*platform_client, "0190a5b0-0000-7000-8000-000000000003", "s"};
  // The count goes from 2 to 0 because the heartbeat itself was accepted; the failed report does
  // not count as a heartbeat failure.
  EXPECT_EQ(send_heartbeat(target, build_heartbeat({}, 1, true), two_states(), 2,
                           [](std::string_view) {}),
            0u);
  const auto reports = platform.requests(Route::kLocalSkillResult);
  // Three requests give two reports: the bad id gets none, and a retry of the dropped report would
  // make a third.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].request.target.ends_with("/0190a5b0-0000-7000-8000-0000000000a1/result"));
  EXPECT_TRUE(reports[1].request.target.ends_with("/0190a5b0-0000-7000-8000-0000000000a2/result"));
  // The kind is matched by case, so "list" is refused as an unsupported kind. A refusal still
  // carries both lists, empty.
  EXPECT_EQ(reports[0].request.body,
            R"({"skills":[],"models":[],"errorMessage":"不支持的本地技能请求类型"})");
  EXPECT_EQ(reports[1].request.body,
            R"({"skills":[],"models":[],"errorMessage":"不支持的 CLI 协议"})");
}

}  // namespace
}  // namespace dravon::self_host
