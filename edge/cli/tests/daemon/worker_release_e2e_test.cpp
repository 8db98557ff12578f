// The built `dravon daemon foreground` giving a run back while the platform holds its transcript.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"

namespace dravon::self_host::worker_release {
namespace {

using ReleaseRoute = testing::FakePlatform::Route;

constexpr std::string_view kHeldAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e1a";
constexpr std::string_view kHeldSession = "6cb16ec1-2233-4317-a19d-a5c80764848c";

std::string held_attempt_claim() {
  return json::Json{{"attemptId", kHeldAttempt},
                    {"fencingToken", 4},
                    {"signedManifest", signed_manifest(kSecret, kHeldAttempt, 4)},
                    {"provider", "CLAUDE_CODE"},
                    {"taskBrief", "把日志逐行念出来。"},
                    {"oneTimeSecretEnvelope", "dvtt_" + std::string(64, 'b')},
                    {"workspaceId", "0190a5b0-0000-7000-8000-000000000002"},
                    {"agentInstructions", "只读。"}}
      .dump();
}

// A Claude Code turn that streams a line of text after another, about 20 KB a second, for ten
// minutes: far longer than any test here waits.
std::string endless_claude() {
  const json::Json init{
      {"type", "system"}, {"subtype", "init"}, {"session_id", kHeldSession}, {"model", "claude-x"}};
  const json::Json delta{{"type", "stream_event"},
                         {"session_id", kHeldSession},
                         {"event",
                          {{"type", "content_block_delta"},
                           {"index", 0},
                           {"delta", {{"type", "text_delta"}, {"text", "又一行日志\n"}}}}}};
  const json::Json steps = json::Json::array(
      {{{"log_stdin", true}},
       {{"stdout", init.dump() + "\n"}},
       {{"stream", delta.dump() + "\n"}, {"bytes_per_second", 20000}, {"seconds", 600}}});
  return json::Json{
      {"runs", json::Json::array(
                   {{{"args", json::Json::array({"--version"})},
                     {"steps", json::Json::array({{{"stdout", "2.1.346 (Claude Code)\n"}}})}}})},
      {"steps", steps}}
      .dump();
}

// What gives the run back once its messages flow.
enum class Giver { kSignal, kTerminalStatus, kRefusedRenewal };

struct ReleaseCase {
  const char* name;
  Giver giver;
  std::string reason;  // how the worker's log says why the run ended
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class WorkerRelease : public WorkerE2e, public ::testing::WithParamInterface<ReleaseCase> {};

// The platform takes each of the run's messages a second after it came, until the run is to be
// given back, which happens while it holds one: that one it takes a little before the window the
// last messages are given (3 s) ends, and it never answers a later one. Whatever gives the run
// back, the release follows within that window and a margin for a busy machine, not once a
// request sent after the held one was taken has reached its own time-out; a stopped worker ends
// with its run cleaned up.
TEST_P(WorkerRelease, TheReleaseComesWithinItsWindowWhileTheTranscriptIsHeld) {
  const ReleaseCase& c = GetParam();
  agents_.install("claude", endless_claude());
  write_device();
  platform_.enqueue(ReleaseRoute::kClaim,
                    testing::ScriptedResponse::json(200, held_attempt_claim()));
  struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> at;  // when the run was to be given back
    // Since when the platform holds the message request it has not answered yet.
    std::optional<std::chrono::steady_clock::time_point> holding_since;
    int taken_after = 0;  // message requests held at the time or sent since
  };
  const auto event = std::make_shared<Event>();
  platform_.set_responder(ReleaseRoute::kMessages, [event](const testing::RecordedRequest&) {
    std::unique_lock lock(event->mutex);
    if (event->at && event->taken_after++ > 0) return testing::ScriptedResponse::never_answer();
    event->holding_since = std::chrono::steady_clock::now();
    event->changed.wait_for(lock, std::chrono::seconds(1), [&] { return event->at.has_value(); });
    if (event->at) {
      event->changed.wait_until(lock, *event->at + std::chrono::milliseconds(2700),
                                [] { return false; });
    }
    event->holding_since.reset();
    return testing::ScriptedResponse::json(200, "{}");
  });
  // Once messages flow, the run is over while one of their requests is held, and has been for a
  // while, so that more of the agent's text waits behind it.
  const auto run_over = [this, event] {
    if (platform_.requests(ReleaseRoute::kMessages).size() < 3) return false;
    const std::lock_guard lock(event->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!event->at && event->holding_since &&
        now - *event->holding_since >= std::chrono::milliseconds(250)) {
      event->at = now;
      event->taken_after = 1;
      event->changed.notify_all();
    }
    return event->at.has_value();
  };
  if (c.giver == Giver::kTerminalStatus) {
    platform_.set_responder(ReleaseRoute::kStatus, [run_over](const testing::RecordedRequest&) {
      return testing::ScriptedResponse::json(
          200, run_over() ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
    });
  } else if (c.giver == Giver::kRefusedRenewal) {
    platform_.set_responder(ReleaseRoute::kKeepalive, [run_over](const testing::RecordedRequest&) {
      return run_over() ? testing::problem_answer(409, "EXECUTION_STALE_FENCE")
                        : testing::ScriptedResponse::json(200, "{}");
    });
  }
  auto worker = start();
  std::optional<testing::ProcessResult> ended;
  if (c.giver == Giver::kSignal) {
    ASSERT_TRUE(testing::eventually(run_over));
    ended = stop(worker, SIGTERM);
  }
  ASSERT_TRUE(platform_.wait_for(ReleaseRoute::kRelease, 1));
  const auto release = platform_.requests(ReleaseRoute::kRelease).front();
  EXPECT_TRUE(release.request.target.starts_with("/v1/tenants/" + std::string(kTenantId) +
                                                 "/runners/" + std::string(kRunnerId) + "/leases/" +
                                                 std::string(kHeldAttempt) + "?"))
      << release.request.target;
  {
    const std::lock_guard lock(event->mutex);
    ASSERT_TRUE(event->at.has_value());
    EXPECT_LT(release.at - *event->at, std::chrono::seconds(3 + 4))
        << "the release came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(release.at - *event->at).count()
        << " ms after the event";
  }
  const std::string prefix = "执行 " + std::string(kHeldAttempt);
  ASSERT_TRUE(testing::eventually([&] {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }));
  if (!ended) ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended->exit_code, 0) << "signal " << ended->term_signal;
  const auto messages = log_messages();
  const auto has = [&](std::string_view text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(c.reason)) << ::testing::PrintToString(messages);
  EXPECT_TRUE(has("本机任务 Worker 已完成在途执行清理")) << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Events, WorkerRelease,
    ::testing::Values(
        ReleaseCase{"sigterm", Giver::kSignal, "daemon 正在关闭"},
        ReleaseCase{"terminalStatus", Giver::kTerminalStatus, "服务端已取消、终结或接管执行"},
        ReleaseCase{"refusedRenewal", Giver::kRefusedRenewal, "独立续租被服务端拒绝"}),
    [](const ::testing::TestParamInfo<ReleaseCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace dravon::self_host::worker_release
