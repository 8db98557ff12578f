// The terminal report goes last, and is retried until the platform accepts or refuses it.
#include "execution/terminal_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "execution/report_fixture.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using control_plane::test::ScriptedResponse;
using test::ReportFixture;

// Checks when the terminal report may go and what each answer to it leads to. terminal_report_due
// decides whether it may go yet; report_terminal_result sends it and turns the answer into a
// StepVerdict. The two share a TerminalReportState: a failed send sets failed and last_failure,
// and the next due check reads them. A 200 completes the run, a 503 keeps the result for another
// try, and a refusal releases the run, unless it says that a success was delivered incompletely:
// then the result itself becomes a failure, which is reported next. The last test runs the
// message, usage and terminal steps on one injected clock.
TEST(TerminalReportDue, OnlyAfterEverythingElseAndASecondAfterAFailure) {
  // One fixed instant serves every row, so the 999ms and 1s rows test the exact edge of the wait
  // and do not depend on how fast the loop runs.
  const Instant t0 = Clock::now();
  struct Case {
    std::string name;
    bool queued_message, in_flight, pending_usage, failed;
    // Age of the last failure at t0; without a value last_failure stays unset, and then even a
    // failed state is due at once.
    std::optional<Clock::duration> since_failure;
    // decided_now lifts the one-second wait after a failure (the 0ms row is due) but not the wait
    // for other work: the rows with a message, a batch or a usage fact set it and still expect
    // false.
    bool decided_now, due;
  };
  const Case cases[] = {
      {"first report", false, false, false, false, std::nullopt, false, true},
      {"a message waits", true, false, false, false, std::nullopt, true, false},
      {"a batch is in flight", false, true, false, false, std::nullopt, true, false},
      {"a usage fact waits", false, false, true, false, std::nullopt, true, false},
      {"failed just now", false, false, false, true, 999ms, false, false},
      {"failed a second ago", false, false, false, true, 1s, false, true},
      {"failed, but the result is new", false, false, false, true, 0ms, true, true},
      {"failed, instant cleared", false, false, false, true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageOutbox outbox = MessageOutbox::starting_at(t0);
    if (c.queued_message) push_message(outbox.queued, message_kind::kText, std::nullopt, "done.");
    // An empty batch is enough, since having one in flight is what holds the report back, not what
    // it contains.
    if (c.in_flight) outbox.in_flight = std::make_shared<MessageBatch>();
    UsageState usage = UsageState::starting_at("m", t0);
    if (c.pending_usage) usage.pending.emplace_back();
    TerminalReportState state{.failed = c.failed, .last_failure = std::nullopt};
    if (c.since_failure) state.last_failure = t0 - *c.since_failure;
    EXPECT_EQ(terminal_report_due(state, outbox, usage, c.decided_now, t0), c.due);
  }
}

TEST(TerminalReport, BusyControlPlaneIsRetriedAboutASecondApart) {
  ReportFixture f;
  // Three busy answers and then a 200 make four sends in all, which is why the loop below stops at
  // four.
  for (int i = 0; i < 3; ++i) f.control.server.enqueue(ScriptedResponse::json(503, ""));
  f.control.server.enqueue(ScriptedResponse::json(200, "{}"));
  TerminalResult terminal = TerminalResult::succeeded("总结");
  TerminalReportState state;
  const MessageOutbox outbox = MessageOutbox::starting_at(Clock::now());
  const UsageState usage = UsageState::starting_at("m", Clock::now());

  StepVerdict verdict;
  for (std::size_t tries = 1; tries <= 4; ++tries) {
    verdict = report_terminal_result(f.target, terminal, state);
    ASSERT_EQ(f.control.server.requests().size(), tries);
    // Only the fourth answer gives another verdict. Leaving here skips the retry checks, which
    // hold only after a failed send.
    if (verdict != StepVerdict::go_on()) break;
    EXPECT_TRUE(state.failed);
    EXPECT_FALSE(terminal_report_due(state, outbox, usage, false, Clock::now()));
    // Sleeps until the recorded failure plus the interval, not for a fixed second from here, so
    // the due check that follows falls just past the edge.
    std::this_thread::sleep_until(*state.last_failure + kTerminalRetryInterval);
    ASSERT_TRUE(terminal_report_due(state, outbox, usage, false, Clock::now()));
  }
  EXPECT_EQ(verdict, StepVerdict::completed());
  const auto requests = f.control.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].received_at - requests[i - 1].received_at, 1s);
    // A retry repeats the first request byte for byte, so the platform sees the same result each
    // time.
    EXPECT_EQ(requests[i].body, requests[0].body);
  }
  EXPECT_EQ(requests[0].target, "/v1/tenants/t-1/runners/r-1/attempts/att-1/events");
  EXPECT_EQ(f.body(0).at("event").at("kind"), "SUCCEEDED");
  EXPECT_EQ(f.body(0).at("event").at("reason"), "总结");
  // One line for each 503; the accepted fourth send adds none.
  EXPECT_EQ(f.line_codes(), std::vector<std::string>(3, "EXECUTION_TERMINAL_REPORT_RETRY"));
  EXPECT_NE(f.lines[0].find("终态上报失败，将保留原终态意图重试：执行终态上报失败：HTTP 503"),
            std::string::npos)
      << f.lines[0];
}

TEST(TerminalReport, Refusals) {
  const std::string incomplete = R"({"code":"TASK_ARTIFACT_DELIVERY_INCOMPLETE"})";
  // What a success turns into when the platform finds its delivery incomplete; the rows below
  // compare the rewritten result with it.
  const TerminalResult delivery_failed =
      TerminalResult::failed("文件交付在最终核验时未通过，已有成果保留，可继续执行重新核对。",
                             "TASK_ARTIFACT_DELIVERY_INCOMPLETE");
  struct Case {
    std::string name;
    TerminalResult terminal;
    std::uint16_t status;
    std::string body;
    StepVerdict verdict;
    // The result as the call leaves it: either rewritten to delivery_failed or the same as it went
    // in.
    TerminalResult after;
  };
  const TerminalResult success = TerminalResult::succeeded("完成");
  const TerminalResult failure = TerminalResult::failed("出错", "PROVIDER_FAILED");
  // The result is replaced only when three things meet: it is a success, the code says the
  // delivery is incomplete, and the status is 400, 409 or 422. The last three rows change one of
  // these each, and the run is released. As a failure is not replaced, a replacement that is
  // refused in the same way ends in a release and not in a loop.
  const Case cases[] = {
      {"success, 409 incomplete", success, 409, incomplete, StepVerdict::go_on(), delivery_failed},
      {"success, 400 incomplete", success, 400, incomplete, StepVerdict::go_on(), delivery_failed},
      {"success, 422 incomplete", success, 422, incomplete, StepVerdict::go_on(), delivery_failed},
      {"success, 403 incomplete", success, 403, incomplete,
       StepVerdict::release("控制面拒绝执行终态，已停止本地收敛：执行终态上报失败：HTTP "
                            "403（TASK_ARTIFACT_DELIVERY_INCOMPLETE）"),
       success},
      {"success, 409 other", success, 409, R"({"code":"EXECUTION_STALE_FENCE"})",
       StepVerdict::release("控制面拒绝执行终态，已停止本地收敛：执行终态上报失败：HTTP "
                            "409（EXECUTION_STALE_FENCE）"),
       success},
      {"failure, 409 incomplete", failure, 409, incomplete,
       StepVerdict::release("控制面拒绝执行终态，已停止本地收敛：执行终态上报失败：HTTP "
                            "409（TASK_ARTIFACT_DELIVERY_INCOMPLETE）"),
       failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    f.control.server.enqueue(ScriptedResponse::json(c.status, c.body));
    // A copy, because the call may rewrite the result in place and c.terminal is needed afterwards
    // to tell whether it did.
    TerminalResult terminal = c.terminal;
    // Starts as if an earlier try had just failed. With a fresh state, the check below that
    // last_failure was cleared would pass without the call doing anything.
    TerminalReportState state{.failed = true, .last_failure = Clock::now()};
    EXPECT_EQ(report_terminal_result(f.target, terminal, state), c.verdict);
    EXPECT_EQ(terminal, c.after);
    // Neither a refusal nor a replacement writes the retry line that a 503 does.
    EXPECT_TRUE(f.lines.empty());
    if (terminal != c.terminal) {
      EXPECT_FALSE(state.last_failure);  // reported again as soon as nothing else waits
    }
  }
}

TEST(TerminalReport, IncompleteDeliveryIsReportedAsThatFailure) {
  ReportFixture f;
  f.control.server.enqueue(
      ScriptedResponse::json(409, R"({"code":"TASK_ARTIFACT_DELIVERY_INCOMPLETE"})"));
  f.control.server.enqueue(ScriptedResponse::json(200, "{}"));
  TerminalResult terminal = TerminalResult::succeeded("完成");
  TerminalReportState state;
  // The first call only swaps the result and returns; the replacement goes out with the second
  // call, so its body is request 1 below.
  EXPECT_EQ(report_terminal_result(f.target, terminal, state), StepVerdict::go_on());
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(report_terminal_result(f.target, terminal, state), StepVerdict::completed());
  const json::Json event = f.body(1).at("event");
  EXPECT_EQ(event.at("kind"), "FAILED");
  EXPECT_EQ(event.at("failure").at("code"), "TASK_ARTIFACT_DELIVERY_INCOMPLETE");
  EXPECT_EQ(event.at("failure").at("safeMessage"),
            "文件交付在最终核验时未通过，已有成果保留，可继续执行重新核对。");
}

}  // namespace
}  // namespace dravon::execution_loop

namespace dravon::execution_loop {
namespace {

// A caller whose timers run on a clock of its own (a test's, say) gets the instants its steps
// record from that clock, so its own decisions compare like with like.
TEST(ReportSteps, RecordedInstantsComeFromTheCallersClock) {
  dravon::test::TempDir dir;
  const auto spool = usage_spool::UsageSpool::create(dir.path(), "t-1", "r-1");
  ReportFixture f;
  // A handler, not a queue of answers, so each of the three steps meets the same 503.
  f.control.server.set_handler([](const auto&) { return ScriptedResponse::json(503, ""); });
  // A made-up instant, so a step that read the real clock would record something else and fail the
  // comparisons.
  const Instant fake = Instant{} + 12h;
  f.target.clock = [fake] { return fake; };

  // Starts an hour earlier, so that finding fake in last_flush shows that the flush itself
  // recorded it.
  MessageOutbox outbox = MessageOutbox::starting_at(fake - 1h);
  push_message(outbox.queued, message_kind::kText, std::nullopt, "done.");
  std::optional<TerminalResult> terminal;
  EXPECT_EQ(flush_messages(f.target, outbox, terminal, false, std::nullopt, fake),
            StepVerdict::go_on());
  EXPECT_EQ(outbox.last_flush, fake);
  EXPECT_FALSE(message_flush_due(outbox, fake + 399ms, false));

  UsageState usage = UsageState::starting_at("m", fake);
  // One token is enough to leave a fact pending; a usage of nothing would be dropped and there
  // would be no report to fail.
  ASSERT_TRUE(record_usage(usage, spool, f.target, providers::adapter::Usage{std::nullopt, 1}, fake)
                  .has_value());
  EXPECT_EQ(report_pending_usage(f.target, usage, spool, fake), StepVerdict::go_on());
  // Usage keeps the instant of its next try, while the terminal state below keeps the instant of
  // the failure and adds the wait when asked.
  EXPECT_EQ(usage.retry_at, fake + 1s);

  TerminalResult result = TerminalResult::succeeded("s");
  TerminalReportState state;
  EXPECT_EQ(report_terminal_result(f.target, result, state), StepVerdict::go_on());
  EXPECT_EQ(state.last_failure, fake);
  // One request from each step, so every instant checked above followed a real send.
  EXPECT_EQ(f.control.server.requests().size(), 3u);
}

}  // namespace
}  // namespace dravon::execution_loop
