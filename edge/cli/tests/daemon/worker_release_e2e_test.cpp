// The built `dravon daemon foreground` giving a run back while the platform holds its transcript.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "execution/driver.hpp"
#include "execution/pump.hpp"

namespace dravon::self_host::worker_release {
namespace {

using ReleaseRoute = testing::FakePlatform::Route;

constexpr std::string_view kHeldAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e1a";
constexpr std::string_view kHeldSession = "6cb16ec1-2233-4317-a19d-a5c80764848c";
// How long a run given back keeps sending its last messages.
constexpr auto kLastMessagesWindow = std::chrono::seconds(3);
// How long the platform's answer that ends the run waits for its moment: within the request's own
// time-out (5 s).
constexpr std::chrono::milliseconds kAnswerWait(3000);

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

std::string held_claude(const std::vector<json::Json>& steps) {
  return claude_session_scenario(kHeldSession, steps);
}

// A Claude Code turn that streams a line of text after another, about 20 KB a second, for ten
// minutes: far longer than any test here waits.
std::string endless_claude() {
  return held_claude({{{"stream", claude_text_line(kHeldSession, "又一行日志\n")},
                       {"bytes_per_second", 20000},
                       {"seconds", 600}}});
}

std::string answered_claude() { return answering_claude(kHeldSession); }

// Workers whose stop must give the run back within the worker's own wait. In a sanitized build
// the leak check at the exit of the run's keeper, which the release waits for, took seconds of
// that wait on a machine at load 50; it is a check of the build, not of the release.
class ReleasingWorker : public WorkerE2e {
 protected:
  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }
};

// What gives the run back once its messages flow.
enum class Giver { kSignal, kTerminalStatus, kRefusedRenewal };

struct ReleaseCase {
  const char* name;
  Giver giver;
  std::string reason;  // how the worker's log says why the run ended
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class WorkerRelease : public ReleasingWorker, public ::testing::WithParamInterface<ReleaseCase> {};

// The platform takes each of the run's messages a second after it came, until the run is to be
// given back, which happens while it holds one: that one it takes a little before the window the
// last messages are given (3 s) ends, and it never answers a later one. Whatever gives the run
// back, the window ends that later request rather than its own time-out, and the release follows;
// a stopped worker ends with its run cleaned up.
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
    // Those sent since and never answered: their connection and when they arrived.
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> unanswered;
  };
  const auto event = std::make_shared<Event>();
  platform_.set_responder(ReleaseRoute::kMessages, [event](const testing::RecordedRequest& r) {
    std::unique_lock lock(event->mutex);
    if (event->at && event->taken_after++ > 0) {
      event->unanswered.emplace_back(r.connection, r.received_at);
      return testing::ScriptedResponse::never_answer();
    }
    event->holding_since = std::chrono::steady_clock::now();
    event->changed.notify_all();
    event->changed.wait_for(lock, std::chrono::seconds(1), [&] { return event->at.has_value(); });
    if (event->at) {
      event->changed.wait_until(lock, *event->at + std::chrono::milliseconds(2700),
                                [] { return false; });
    }
    event->holding_since.reset();
    return testing::ScriptedResponse::json(200, "{}");
  });
  // Once messages flow, the run is over while one of their requests is held, and has been for a
  // while, so that more of the agent's text waits behind it. The platform's answer that says so
  // waits up to `wait` for such a moment: on a busy machine one rarely falls on the moment of a
  // status check or a renewal by itself.
  const auto run_over = [this, event](std::chrono::milliseconds wait) {
    if (platform_.requests(ReleaseRoute::kMessages).size() < 3) return false;
    constexpr auto kHeldFor = std::chrono::milliseconds(250);
    std::unique_lock lock(event->mutex);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!event->at) {
      const auto now = std::chrono::steady_clock::now();
      if (event->holding_since && now - *event->holding_since >= kHeldFor) {
        event->at = now;
        event->taken_after = 1;
        event->changed.notify_all();
        break;
      }
      if (now >= until) break;
      event->changed.wait_until(
          lock, event->holding_since ? std::min(*event->holding_since + kHeldFor, until) : until);
    }
    return event->at.has_value();
  };
  if (c.giver == Giver::kTerminalStatus) {
    platform_.set_responder(ReleaseRoute::kStatus, [run_over](const testing::RecordedRequest&) {
      return testing::ScriptedResponse::json(
          200, run_over(kAnswerWait) ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
    });
  } else if (c.giver == Giver::kRefusedRenewal) {
    platform_.set_responder(ReleaseRoute::kKeepalive, [run_over](const testing::RecordedRequest&) {
      return run_over(kAnswerWait) ? testing::problem_answer(409, "EXECUTION_STALE_FENCE")
                                   : testing::ScriptedResponse::json(200, "{}");
    });
  }
  const test::WallClockSteps wall_clock;
  auto worker = start();
  // The run's start and its giving back each get the common patience: a busy machine can take
  // most of it only to start the worker, prepare the run and start its agent.
  ASSERT_TRUE(testing::eventually([&] {
    return platform_.requests(ReleaseRoute::kMessages).size() >= 3;
  })) << read(config_ / "daemon.log");
  std::optional<testing::ProcessResult> ended;
  if (c.giver == Giver::kSignal) {
    ASSERT_TRUE(testing::eventually([&] { return run_over(std::chrono::milliseconds(0)); }))
        << read(config_ / "daemon.log");
    ended = stop(worker, SIGTERM);
  }
  ASSERT_TRUE(platform_.wait_for(ReleaseRoute::kRelease, 1))
      << platform_.requests(ReleaseRoute::kMessages).size() << " message requests, "
      << ([&] {
           const std::lock_guard lock(event->mutex);
           return event->at.has_value();
         }()
              ? "after the event"
              : "no event")
      << "\n"
      << read(config_ / "daemon.log");
  const auto release = platform_.requests(ReleaseRoute::kRelease).front();
  EXPECT_TRUE(release.request.target.starts_with("/v1/tenants/" + std::string(kTenantId) +
                                                 "/runners/" + std::string(kRunnerId) + "/leases/" +
                                                 std::string(kHeldAttempt) + "?"))
      << release.request.target;
  const std::string prefix = "执行 " + std::string(kHeldAttempt);
  ASSERT_TRUE(testing::eventually([&] {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  })) << read(config_ / "daemon.log");
  // A request sent in the window and never answered is ended with the window, not by its own
  // time-out (5 s) nor by the stop's (7 s): the platform sees the worker close it within the
  // window's whole length after it arrived, give or take what a busy machine takes to close a
  // socket and to note it, which stays well short of what either time-out would add.
  constexpr auto kClosingSlack = std::chrono::milliseconds(1500);
  const auto unanswered = [&] {
    const std::lock_guard lock(event->mutex);
    return event->unanswered;
  }();
  for (const auto& [connection, arrived] : unanswered) {
    std::optional<std::chrono::steady_clock::time_point> closed;
    ASSERT_TRUE(testing::eventually([&] {
      closed = platform_.server().closed_while_held(connection);
      return closed.has_value();
    })) << "a message request of the window was still open after the run ended";
    EXPECT_LT(*closed - arrived, kLastMessagesWindow + kClosingSlack)
        << "a message request of the window was closed "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*closed - arrived).count()
        << " ms after it arrived";
  }
  // Measured by the worker itself, in its own log, up to when the run had ended (its release
  // answered): for a stop from when it began to stop, for an answer of the platform from when the
  // run began to be given back, which the worker does as it reads that answer. Only a wait on
  // something besides the window (a longer time-out, another window) takes it this far: ending
  // the agent and the release itself are slow on a busy machine, but not this slow.
  const std::string log = read(config_ / "daemon.log");
  const std::string giving_back =
      std::string(execution_loop::kGivingBack) + std::string(kHeldAttempt);
  const auto event_at =
      test::logged_at(log, c.giver == Giver::kSignal ? "本机任务 Worker 正在关闭" : giving_back);
  const auto ended_at = test::logged_at(log, prefix);
  ASSERT_TRUE(event_at && ended_at) << log;
  EXPECT_LT(wall_clock.shortest(*ended_at - *event_at), 20'000)
      << "the run ended " << *ended_at - *event_at << " ms after the event\n"
      << log;
  if (c.giver != Giver::kSignal) {
    const std::lock_guard lock(event->mutex);
    EXPECT_TRUE(event->at.has_value()) << "the run was given back before the platform said so";
  }
  if (!ended) ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended->exit_code, 0) << "signal " << ended->term_signal;
  const auto messages = log_messages();
  const auto has = [&](std::string_view text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(c.reason)) << ::testing::PrintToString(messages);
  // The run says why it is given back when that begins.
  EXPECT_TRUE(has(giving_back + "：" + c.reason)) << ::testing::PrintToString(messages);
  EXPECT_TRUE(has("本机任务 Worker 已完成在途执行清理")) << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Events, WorkerRelease,
    ::testing::Values(
        ReleaseCase{"sigterm", Giver::kSignal, "daemon 正在关闭"},
        ReleaseCase{"terminalStatus", Giver::kTerminalStatus, "服务端已取消、终结或接管执行"},
        ReleaseCase{"refusedRenewal", Giver::kRefusedRenewal, "独立续租被服务端拒绝"}),
    [](const ::testing::TestParamInfo<ReleaseCase>& param_info) { return param_info.param.name; });

// How the platform holds the finished run's terminal report.
struct HeldReportCase {
  const char* name;
  testing::ScriptedResponse answer;
};

void PrintTo(const HeldReportCase& c, std::ostream* out) { *out << c.name; }

class HeldTerminalReport : public ReleasingWorker,
                           public ::testing::WithParamInterface<HeldReportCase> {};

// SIGTERM while the platform holds the finished run's terminal report, or answers it with a head
// and part of a body and then stalls: the worker goes on with the report, sees that the report
// cannot come through within its stop window, and gives the run back before it exits, in order.
// The window is read from the worker's own log (when it began to stop, when the run ended), so a
// busy machine only slows what is measured.
TEST_P(HeldTerminalReport, AStopStillReleasesTheRunBeforeTheWorkerExits) {
  agents_.install("claude", answered_claude());
  write_device();
  platform_.enqueue(ReleaseRoute::kClaim,
                    testing::ScriptedResponse::json(200, held_attempt_claim()));
  const auto arrived = std::make_shared<std::atomic<int>>(0);
  platform_.set_responder(ReleaseRoute::kEvents, [arrived, answer = GetParam().answer](
                                                     const testing::RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || body["event"].value("kind", "") != "SUCCEEDED") {
      return testing::ScriptedResponse::json(200, "{}");
    }
    ++*arrived;
    return answer;
  });
  const test::WallClockSteps wall_clock;
  auto worker = start();
  ASSERT_TRUE(testing::eventually([&] { return arrived->load() > 0; }))
      << ::testing::PrintToString(log_messages());
  const testing::ProcessResult ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;

  const auto releases = platform_.requests(ReleaseRoute::kRelease);
  ASSERT_EQ(releases.size(), 1u) << "the worker exited without giving the run back\n"
                                 << read(config_ / "daemon.log");
  EXPECT_TRUE(releases.front().request.target.starts_with(
      "/v1/tenants/" + std::string(kTenantId) + "/runners/" + std::string(kRunnerId) + "/leases/" +
      std::string(kHeldAttempt) + "?"))
      << releases.front().request.target;
  const auto messages = log_messages();
  const std::string outcome = "执行 " + std::string(kHeldAttempt) + " 租约失效（" +
                              std::string(execution_loop::kStoppingUndelivered) +
                              std::string(execution_loop::kReleaseTaken) + "）";
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), outcome + "，提供商进程已终止") !=
              messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "本机任务 Worker 已完成在途执行清理"),
            messages.end())
      << ::testing::PrintToString(messages);
  // The report was tried again within the window, never past it.
  EXPECT_GE(arrived->load(), 1);
  const std::string log = read(config_ / "daemon.log");
  const auto stopping = test::logged_at(log, "本机任务 Worker 正在关闭");
  const auto released = test::logged_at(log, outcome);
  ASSERT_TRUE(stopping && released);
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
      execution_loop::kStopDeliveryWindow + execution_loop::kStoppingReleaseWait);
  EXPECT_LT(wall_clock.shortest(*released - *stopping), budget.count())
      << "the run ended " << *released - *stopping << " ms after the worker began to stop";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeldTerminalReport,
    ::testing::Values(HeldReportCase{"held", testing::ScriptedResponse::never_answer()},
                      HeldReportCase{"halfAnswered",
                                     testing::ScriptedResponse::stall_after(
                                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 64\r\n\r\n{\"accepted\":")}),
    [](const ::testing::TestParamInfo<HeldReportCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Workers stopped as the start confirmation of the lease the platform has just granted arrives.
class StoppedAtStart : public ReleasingWorker {
 protected:
  // SIGTERM as the start arrives, which the platform then answers with `answer`, `after` the
  // stop; then the worker's end, awaited.
  testing::ProcessResult stop_at_start(testing::ScriptedResponse answer,
                                       std::chrono::milliseconds after = {}) {
    agents_.install("claude", answered_claude());
    write_device();
    platform_.enqueue(ReleaseRoute::kClaim,
                      testing::ScriptedResponse::json(200, held_attempt_claim()));
    const auto worker_pid = std::make_shared<std::atomic<pid_t>>(-1);
    const auto starts = std::make_shared<std::atomic<int>>(0);
    platform_.set_responder(ReleaseRoute::kStart,
                            [worker_pid, starts, answer, after](const testing::RecordedRequest&) {
                              if ((*starts)++ == 0)
                                (void)signal_process(worker_pid->load(), SIGTERM);
                              // The platform's own pace, not a wait on the worker.
                              if (after.count() > 0) std::this_thread::sleep_for(after);
                              return answer;
                            });
    auto worker = start();
    *worker_pid = worker.pid();
    EXPECT_TRUE(platform_.wait_for(ReleaseRoute::kStart, 1)) << read(config_ / "daemon.log");
    return stop(worker, SIGTERM);
  }

  // The run's end line, as the log has it; empty when there is none.
  std::string end_line() const {
    const std::string prefix = "执行 " + std::string(kHeldAttempt) + " ";
    for (const std::string& message : log_messages()) {
      if (message.starts_with(prefix)) return message;
    }
    return {};
  }

  static std::string lease_target_start() {
    return "/v1/tenants/" + std::string(kTenantId) + "/runners/" + std::string(kRunnerId) +
           "/leases/" + std::string(kHeldAttempt) + "?";
  }
};

// How the platform answers the start confirmation of the lease it has just granted.
struct HeldStartCase {
  const char* name;
  testing::ScriptedResponse answer;
  // How long after the stop the answer comes.
  std::chrono::milliseconds after{0};
};

void PrintTo(const HeldStartCase& c, std::ostream* out) { *out << c.name; }

class HeldLeaseStart : public StoppedAtStart,
                       public ::testing::WithParamInterface<HeldStartCase> {};

// SIGTERM as the start confirmation of a granted lease arrives, which the platform then holds,
// answers in part, cuts off, or answers only a second later: the run never begins, and the worker
// gives the lease back before it exits, and says that the platform took it.
TEST_P(HeldLeaseStart, AStopGivesTheGrantedLeaseBackBeforeTheWorkerExits) {
  const testing::ProcessResult ended = stop_at_start(GetParam().answer, GetParam().after);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;

  // What the platform had once the worker was gone.
  const auto releases = platform_.requests(ReleaseRoute::kRelease);
  ASSERT_EQ(releases.size(), 1u) << "the worker exited without giving the lease back\n"
                                 << read(config_ / "daemon.log");
  EXPECT_TRUE(releases.front().request.target.starts_with(lease_target_start()))
      << releases.front().request.target;
  EXPECT_TRUE(platform_.requests(ReleaseRoute::kEvents).empty())
      << "a run that never began was reported";
  EXPECT_EQ(end_line(), "执行 " + std::string(kHeldAttempt) + " 租约失效（" +
                            std::string(execution_loop::kStoppingAfterClaim) +
                            std::string(execution_loop::kReleaseTaken) + "），提供商进程已终止")
      << read(config_ / "daemon.log");
  const auto messages = log_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "本机任务 Worker 已完成在途执行清理"),
            messages.end())
      << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeldLeaseStart,
    ::testing::Values(
        HeldStartCase{"held", testing::ScriptedResponse::never_answer()},
        HeldStartCase{"halfAnswered", testing::ScriptedResponse::stall_after(
                                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 100\r\n\r\n{\"a")},
        HeldStartCase{"reset", testing::ScriptedResponse::reset()},
        HeldStartCase{"closed", testing::ScriptedResponse::close_without_answer()},
        HeldStartCase{"answeredASecondAfterTheStop", testing::ScriptedResponse::json(200, "{}"),
                      std::chrono::milliseconds(1000)}),
    [](const ::testing::TestParamInfo<HeldStartCase>& param_info) {
      return std::string(param_info.param.name);
    });

// How the platform answers the release of a stopping worker, and what the run's end line says.
struct StoppingReleaseCase {
  const char* name;
  std::vector<testing::ScriptedResponse> answers;  // in order, the last one again after
  std::size_t fewest_tries;
  bool taken;
};

void PrintTo(const StoppingReleaseCase& c, std::ostream* out) { *out << c.name; }

class StoppingRelease : public StoppedAtStart,
                        public ::testing::WithParamInterface<StoppingReleaseCase> {};

// A release cut off at once goes out again within its wait; the end line says whether the
// platform took the lease back, and when it never answered, why, and that the work item stays
// leased. Whatever the release meets, the worker exits in order.
TEST_P(StoppingRelease, TheEndLineSaysWhetherThePlatformTookTheLease) {
  const StoppingReleaseCase& c = GetParam();
  const auto next = std::make_shared<std::atomic<std::size_t>>(0);
  platform_.set_responder(ReleaseRoute::kRelease,
                          [next, answers = c.answers](const testing::RecordedRequest&) {
                            return answers[std::min((*next)++, answers.size() - 1)];
                          });
  const testing::ProcessResult ended = stop_at_start(testing::ScriptedResponse::never_answer());
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;

  const auto releases = platform_.requests(ReleaseRoute::kRelease);
  EXPECT_GE(releases.size(), c.fewest_tries) << read(config_ / "daemon.log");
  for (const auto& release : releases) {
    EXPECT_TRUE(release.request.target.starts_with(lease_target_start())) << release.request.target;
  }
  const std::string line = end_line();
  const std::string head = "执行 " + std::string(kHeldAttempt) + " 租约失效（" +
                           std::string(execution_loop::kStoppingAfterClaim);
  if (c.taken) {
    EXPECT_EQ(line, head + std::string(execution_loop::kReleaseTaken) + "），提供商进程已终止");
  } else {
    EXPECT_TRUE(line.starts_with(head + std::string(execution_loop::kReleaseUnanswered))) << line;
    EXPECT_TRUE(
        line.ends_with(std::string(execution_loop::kReleaseUnansweredEnd) + "），提供商进程已终止"))
        << line;
  }
  const auto messages = log_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "本机任务 Worker 已完成在途执行清理"),
            messages.end())
      << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StoppingRelease,
    ::testing::Values(
        StoppingReleaseCase{
            "resetThenTaken",
            {testing::ScriptedResponse::reset(), testing::ScriptedResponse::close_without_answer(),
             testing::ScriptedResponse::no_content()},
            3,
            true},
        StoppingReleaseCase{"resetThroughout", {testing::ScriptedResponse::reset()}, 2, false},
        StoppingReleaseCase{
            "closedThroughout", {testing::ScriptedResponse::close_without_answer()}, 2, false},
        StoppingReleaseCase{"held", {testing::ScriptedResponse::never_answer()}, 1, false},
        StoppingReleaseCase{"halfAnswered",
                            {testing::ScriptedResponse::stall_after(
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 100\r\n\r\n{\"a")},
                            1,
                            false}),
    [](const ::testing::TestParamInfo<StoppingReleaseCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A long poll the platform never answers does not hold a stopping worker: the claim ends with the
// stop, nothing was claimed, the log says once that a claim was cut, and the worker's wait for its
// runs ends in order, not by its limit.
TEST_F(ReleasingWorker, AClaimStillOutEndsWithTheStop) {
  agents_.install("claude", answered_claude());
  write_device();
  platform_.set_default(ReleaseRoute::kClaim, testing::ScriptedResponse::never_answer());
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(ReleaseRoute::kClaim, 1)) << read(config_ / "daemon.log");
  const testing::ProcessResult ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;
  const auto messages = log_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "本机任务 Worker 已完成在途执行清理"),
            messages.end())
      << ::testing::PrintToString(messages);
  for (const std::string& message : messages) {
    EXPECT_FALSE(message.starts_with("执行认领失败")) << message;
  }
  EXPECT_EQ(std::count(messages.begin(), messages.end(), execution_loop::kClaimCutAtStop), 1)
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(platform_.requests(ReleaseRoute::kRelease).empty());
}

}  // namespace
}  // namespace dravon::self_host::worker_release
