// Usage facts: spooled before they are reported, reported oldest first under stable event ids.
#include "execution/usage_reports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "execution/report_fixture.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using control_plane::test::RecordedRequest;
using control_plane::test::ScriptedResponse;
using providers::adapter::Usage;
using test::ReportFixture;
using usage_spool::UsageSpool;

// Follows a usage fact from the agent's Usage to the platform. record_usage numbers it, writes it
// to the spool and queues it in a UsageState; report_pending_usage sends the oldest queued fact
// and, once it is accepted, removes it from both the queue and the spool. A busy answer or a final
// refusal leaves it in both places, under the same event id. While the UsageState lives, a replay
// of the spool passes over its facts; once it is destroyed, the replay sends what is left. The
// first test covers the token arithmetic that keeps cached input from being counted twice.
TEST(UsageReports, ExclusiveInputTokens) {
  struct Case {
    std::string provider;
    std::uint64_t input, cache_read, cache_write, expected;
  };
  // Tests both ends of the range: 5 less two such values stays at 0 and does not wrap round, and
  // the largest input with nothing cached comes back unchanged.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // For CODEX both cache counts are taken off the input, stopping at zero: 1000 - 700 - 200 = 100,
  // but 1000 - 700 - 400 gives 0. The name matches whatever its case, hyphens or underscores, so
  // "Co-De_x" gives 1000 - 1 - 2 = 997, while "codex2" and CLAUDE_CODE keep the full 1000.
  const Case cases[] = {
      {"CODEX", 1000, 700, 400, 0},     {"codex", 1000, 700, 200, 100},
      {"Co-De_x", 1000, 1, 2, 997},     {"CLAUDE_CODE", 1000, 700, 400, 1000},
      {"codex2", 1000, 700, 400, 1000}, {"CODEX", 5, max, max, 0},
      {"CODEX", max, 0, 0, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.input));
    EXPECT_EQ(exclusive_input_tokens(c.provider, c.input, c.cache_read, c.cache_write), c.expected);
  }
}

// Gives each test its own spool in a scratch directory, next to the scripted control plane of
// ReportFixture.
class UsageReportsTest : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base goes first, because the spool on the next line is created under root_.
    ScratchDirTest::SetUp();
    spool_.emplace(UsageSpool::create(root_, "t-1", "r-1"));
  }
  // Counts the facts on disk by their .json files, so anything else in the directory is left out.
  [[nodiscard]] std::size_t spooled() const {
    std::size_t n = 0;
    // directory_iterator throws on a directory that does not exist; a missing one simply means
    // that nothing is spooled.
    if (!std::filesystem::exists(spool_->directory())) return 0;
    for (const auto& item : std::filesystem::directory_iterator(spool_->directory())) {
      n += item.path().extension() == ".json" ? 1 : 0;
    }
    return n;
  }

  ReportFixture f_;
  // Optional because the spool can be created only in SetUp, once the scratch root is there.
  std::optional<UsageSpool> spool_;
  Instant t0_ = Clock::now();
};

TEST_F(UsageReportsTest, FactsAreNumberedSpooledAndQueued) {
  UsageState state = UsageState::starting_at(std::string(250, 'm'), t0_);
  // A model name of 250 characters is cut to 199 plus the ellipsis, 200 in all.
  EXPECT_EQ(state.model, std::string(199, 'm') + "…");
  // Wall time is passed apart from the Instant: the Instant gives elapsed_millis, the wall time
  // gives observed_at_epoch_seconds.
  const auto wall = std::chrono::system_clock::time_point(1700000000s);

  ASSERT_TRUE(record_usage(state, *spool_, f_.target, Usage{std::nullopt, 1000, 5, 700, 400, 9},
                           t0_ + 1500ms, wall)
                  .has_value());
  // A usage of nothing is dropped: no number taken, the elapsed time keeps running.
  ASSERT_TRUE(
      record_usage(state, *spool_, f_.target, Usage{"ignored?", 0, 0, 0, 0, 3}, t0_ + 1600ms, wall)
          .has_value());
  ASSERT_TRUE(record_usage(state, *spool_, f_.target, Usage{std::nullopt, 10, 0, 0, 0, 0},
                           t0_ + 2000ms, std::chrono::system_clock::time_point(-5s))
                  .has_value());

  ASSERT_EQ(state.pending.size(), 2u);
  // The sequence is the next number to hand out. It starts at 1 and two facts took one each, so it
  // stands at 3; the dropped usage took none.
  EXPECT_EQ(state.sequence, 3u);
  const control_plane::UsageReport& first = state.pending[0];
  EXPECT_EQ(first.provider_event_id, "att-1:7:usage:1");
  EXPECT_EQ(first.mode, std::string(199, 'm') + "…");
  EXPECT_EQ(first.input_tokens, 0u);  // CODEX counts cached tokens as input
  EXPECT_EQ(first.output_tokens, 5u);
  EXPECT_EQ(first.cache_read_tokens, 700u);
  EXPECT_EQ(first.cache_write_tokens, 400u);
  EXPECT_EQ(first.elapsed_millis, 1500u);
  EXPECT_EQ(first.observed_at_epoch_seconds, 1700000000u);
  const control_plane::UsageReport& second = state.pending[1];
  EXPECT_EQ(second.provider_event_id, "att-1:7:usage:2");
  EXPECT_EQ(second.mode, "ignored?");  // the dropped event still named the model
  // Model names carry over: the last usage names no model, so it takes the latest one seen.
  EXPECT_EQ(second.elapsed_millis, 500u);
  // A wall clock set before 1970, here at -5 seconds, is reported as 1 and not as a negative or
  // wrapped number.
  EXPECT_EQ(second.observed_at_epoch_seconds, 1u);
  EXPECT_EQ(spooled(), 2u);
  EXPECT_TRUE(std::filesystem::exists(spool_->path("att-1:7:usage:1")));
}

TEST_F(UsageReportsTest, AFactThatCannotBeSpooledFailsTheAttempt) {
  UsageState state = UsageState::starting_at("m", t0_);
  // Another fact already holds the event id.
  ASSERT_TRUE(
      spool_
          ->persist("att-1", 7, "CODEX",
                    control_plane::UsageReport{"att-1:7:usage:1", "other", 1, 1, 1, 1, 1, 1})
          .has_value());
  // This fact would be number 1 as well, but its mode is "m" where the spooled one has "other", so
  // the spool reports a conflict.
  const auto recorded =
      record_usage(state, *spool_, f_.target, Usage{std::nullopt, 1, 1, 0, 0, 0}, t0_);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(),
            RunFailure::create("RUNTIME_PREPARATION_FAILED", "同一用量事件 ID 的本机事实发生冲突"));
  // The spool write comes before the rest: when it fails, the fact is not queued and number 1 is
  // not used up, so no fact is reported that is not on disk.
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.sequence, 1u);
}

TEST_F(UsageReportsTest, AcceptedFactLeavesTheSpoolAndUnpricedOnesAreNoted) {
  UsageState state = UsageState::starting_at("gpt", t0_);
  // Atomic because the handler runs on the server's thread while the test reads the count on its
  // own.
  std::atomic<int> spooled_when_sent{0};
  f_.control.server.set_handler([&](const RecordedRequest& request) {
    const auto body = json::parse(request.body).value();
    const std::string id = body.at("event").at("providerEventId").get<std::string>();
    // The fact's file must still exist while its report is being answered. Were it removed before
    // the answer, a runner that died in between would lose the fact.
    if (std::filesystem::exists(spool_->path(id))) ++spooled_when_sent;
    return ScriptedResponse::json(200, id.ends_with(":1") ? R"({"pricingStatus":"UNPRICED"})"
                                                          : R"({"pricingStatus":"PRICED"})");
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(record_usage(state, *spool_, f_.target, Usage{std::nullopt, 3, 4, 0, 0, 0}, t0_)
                    .has_value());
  }
  EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, t0_), StepVerdict::go_on());
  EXPECT_EQ(state.pending.size(), 1u);  // one report per pass
  EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, t0_), StepVerdict::go_on());
  // The queue is already empty, so this third pass sends nothing and still goes on; the request
  // count stays at two.
  EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, t0_), StepVerdict::go_on());

  ASSERT_EQ(f_.control.server.requests().size(), 2u);
  EXPECT_EQ(spooled_when_sent.load(), 2);
  EXPECT_EQ(spooled(), 0u);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(f_.control.server.requests()[0].target, "/v1/tenants/t-1/runners/r-1/usage");
  const json::Json event = f_.body(0).at("event");
  EXPECT_EQ(event.at("attemptId"), "att-1");
  EXPECT_EQ(event.at("provider"), "CODEX");
  EXPECT_EQ(event.at("inputTokens"), 3);
  // Only the first fact was answered UNPRICED, and the priced one leaves no line.
  ASSERT_EQ(f_.lines.size(), 1u);
  const json::Json line = json::parse(f_.lines[0]).value();
  EXPECT_EQ(line.at("code"), "EXECUTION_USAGE_UNPRICED");
  EXPECT_EQ(line.at("message"), "执行用量暂未定价；新版控制面会保留原始 Token，任务继续执行");
  EXPECT_FALSE(line.contains("attemptId"));
  // Compared as raw text, which fixes the order of the members and the spacing as well as the
  // values.
  EXPECT_TRUE(f_.lines[0].starts_with(
      R"({"code":"EXECUTION_USAGE_UNPRICED","component":"dravon-runner","level":"WARN","message":)"));
}

// The attempt's facts are its own to send while it runs: a replay meanwhile leaves them alone,
// and what is left when the attempt's state is gone is the replay's.
TEST_F(UsageReportsTest, TheAttemptHoldsItsFactsUntilItEnds) {
  f_.control.server.set_handler([](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  // Lists the event ids in the order in which the server received them, so the checks below cover
  // order and repeats at once.
  const auto sent = [&] {
    std::vector<std::string> events;
    for (std::size_t i = 0; i < f_.control.server.requests().size(); ++i) {
      events.push_back(f_.body(i).at("event").at("providerEventId").get<std::string>());
    }
    return events;
  };
  // Optional so that the test can destroy the state midway, as happens when an attempt ends.
  std::optional<UsageState> state = UsageState::starting_at("m", t0_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(record_usage(*state, *spool_, f_.target, Usage{std::nullopt, 1, 0, 0, 0, 0}, t0_)
                    .has_value());
  }
  // The replay succeeds but sends nothing, although both facts are on disk, because the living
  // state holds them.
  ASSERT_TRUE(spool_->replay(f_.control.client).has_value());
  EXPECT_TRUE(sent().empty());

  EXPECT_EQ(report_pending_usage(f_.target, *state, *spool_, t0_), StepVerdict::go_on());
  ASSERT_TRUE(spool_->replay(f_.control.client).has_value());
  EXPECT_EQ(sent(), std::vector<std::string>{"att-1:7:usage:1"});

  // The second fact is still pending here. Destroying the state gives up its hold, and the next
  // replay sends that fact; the first is already gone from the spool and is not sent again.
  state.reset();
  ASSERT_TRUE(spool_->replay(f_.control.client).has_value());
  EXPECT_EQ(sent(), (std::vector<std::string>{"att-1:7:usage:1", "att-1:7:usage:2"}));
  EXPECT_EQ(spooled(), 0u);
}

TEST_F(UsageReportsTest, FinalRefusalReleasesAndKeepsTheFact) {
  UsageState state = UsageState::starting_at("m", t0_);
  ASSERT_TRUE(
      record_usage(state, *spool_, f_.target, Usage{std::nullopt, 1, 0, 0, 0, 0}, t0_).has_value());
  f_.control.server.enqueue(ScriptedResponse::json(403, R"({"code":"USAGE_FORBIDDEN"})"));
  EXPECT_EQ(
      report_pending_usage(f_.target, state, *spool_, t0_),
      StepVerdict::release(
          "控制面拒绝执行用量，已停止 Provider：执行用量上报失败：HTTP 403（USAGE_FORBIDDEN）"));
  // The refused fact stays on disk, where a replay can still find it once this state is gone.
  EXPECT_EQ(state.pending.size(), 1u);
  EXPECT_EQ(spooled(), 1u);
  EXPECT_TRUE(f_.lines.empty());
}

// Here the code in the answer outweighs its 422 status: the fact is treated as if a 200 had called
// it UNPRICED, so the run goes on, the fact is dropped from queue and spool, and one line is
// written.
TEST_F(UsageReportsTest, PriceCodesCountAsAcceptedUnpriced) {
  UsageState state = UsageState::starting_at("m", t0_);
  ASSERT_TRUE(
      record_usage(state, *spool_, f_.target, Usage{std::nullopt, 1, 0, 0, 0, 0}, t0_).has_value());
  f_.control.server.enqueue(
      ScriptedResponse::json(422, R"({"code":"EXECUTION_USAGE_PRICE_NOT_FOUND"})"));
  EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, t0_), StepVerdict::go_on());
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(spooled(), 0u);
  EXPECT_EQ(f_.line_codes(), std::vector<std::string>{"EXECUTION_USAGE_UNPRICED"});
}

TEST(UsageReportDue, WaitsASecondAfterAFailure) {
  const Instant t0 = Clock::now();
  UsageState state = UsageState::starting_at("m", t0);
  EXPECT_FALSE(usage_report_due(state, t0));  // nothing pending
  state.pending.push_back({});
  EXPECT_TRUE(usage_report_due(state, t0));
  // The retry instant itself counts as due: at 999ms the fact still waits, at exactly one second
  // it may go.
  state.retry_at = t0 + 1s;
  EXPECT_FALSE(usage_report_due(state, t0 + 999ms));
  EXPECT_TRUE(usage_report_due(state, t0 + 1s));
}

// Beside the caller, a step never waits for the platform: while it holds the oldest fact's report
// nothing else is sent, and once it answers, a later step takes the answer and the next fact goes,
// so the facts still go one at a time, in order.
TEST_F(UsageReportsTest, BesideTheCallerTheFactsStillGoOneAtATimeInOrder) {
  // Lets the test hold the server's answer back; let_go is read and written under the mutex, since
  // two threads use it.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
  };
  // Shared with the handler, which belongs to the fixture and so outlives the locals of this test
  // body.
  auto held = std::make_shared<Held>();
  f_.control.server.set_handler([held](const RecordedRequest&) {
    std::unique_lock lock(held->mutex);
    // The predicate covers spurious wake-ups and a release that came before the wait, so after
    // let_go the second report is answered at once. The time limit keeps the server from hanging
    // for good.
    held->changed.wait_for(lock, testing::kPatience, [&] { return held->let_go; });
    return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  const auto let_go = [held] {
    {
      const std::lock_guard lock(held->mutex);
      held->let_go = true;
    }
    held->changed.notify_all();
  };
  // A failed check never leaves the server's thread held.
  const std::shared_ptr<void> guard(nullptr, [let_go](void*) { let_go(); });
  MessageOutbox outbox;
  UsageState state = UsageState::starting_at("m", t0_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(record_usage(state, *spool_, f_.target, Usage{std::nullopt, 3, 4, 0, 0, 0}, t0_)
                    .has_value());
  }
  // Passing the outbox is what makes the step work beside the caller; the calls in the other tests
  // leave it out and have their answer when they return.
  const auto step = [&] { return report_pending_usage(f_.target, state, *spool_, t0_, &outbox); };

  EXPECT_EQ(step(), StepVerdict::go_on());
  // The step returns before its request has arrived, so the test waits for it before it counts
  // any.
  ASSERT_TRUE(testing::eventually([&] { return f_.control.server.requests().size() == 1; },
                                  testing::kPatience));
  // Further passes neither wait nor send the second fact while the first is unanswered.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(step(), StepVerdict::go_on());
  EXPECT_EQ(f_.control.server.requests().size(), 1u);
  // Both facts stay queued, since one leaves only when a step has taken its answer.
  EXPECT_EQ(state.pending.size(), 2u);

  let_go();
  // Stepping inside the poll is needed: answers are taken and the next fact is sent only when a
  // step runs, so waiting alone would never empty the queue.
  EXPECT_TRUE(testing::eventually(
      [&] {
        EXPECT_EQ(step(), StepVerdict::go_on());
        return state.pending.empty();
      },
      testing::kPatience));
  const auto requests = f_.control.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(f_.body(0).at("event").at("providerEventId"), "att-1:7:usage:1");
  EXPECT_EQ(f_.body(1).at("event").at("providerEventId"), "att-1:7:usage:2");
  EXPECT_EQ(spooled(), 0u);
  EXPECT_TRUE(f_.lines.empty());
}

// Until accepted, a failing fact is tried about once a second, not once a pass.
TEST_F(UsageReportsTest, BusyControlPlaneIsRetriedASecondApartWithTheSameEventId) {
  UsageState state = UsageState::starting_at("m", t0_);
  ASSERT_TRUE(
      record_usage(state, *spool_, f_.target, Usage{std::nullopt, 1, 0, 0, 0, 0}, t0_).has_value());
  for (int i = 0; i < 3; ++i) {
    f_.control.server.enqueue(ScriptedResponse::json(503, R"({"code":"BUSY"})"));
  }
  f_.control.server.enqueue(ScriptedResponse::json(200, "{}"));
  for (std::size_t tries = 1; tries <= 4; ++tries) {
    // Uses the real clock, because the retry wait is measured in real time here, unlike the tests
    // that pass t0_ throughout.
    EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, Clock::now()), StepVerdict::go_on());
    ASSERT_EQ(f_.control.server.requests().size(), tries);
    // After the accepted fourth send nothing is pending, so there is no retry to check or wait
    // for.
    if (state.pending.empty()) break;
    // A pass right after the failure sends nothing; the retry waits for its own instant.
    EXPECT_EQ(report_pending_usage(f_.target, state, *spool_, Clock::now()), StepVerdict::go_on());
    ASSERT_EQ(f_.control.server.requests().size(), tries);
    ASSERT_TRUE(state.retry_at);
    std::this_thread::sleep_until(*state.retry_at);
  }
  const auto requests = f_.control.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    // The number was given out when the fact was recorded, so every retry carries the same id and
    // the platform can recognise a repeat.
    EXPECT_EQ(f_.body(i).at("event").at("providerEventId"), "att-1:7:usage:1");
    if (i > 0) {
      EXPECT_GE(requests[i].received_at - requests[i - 1].received_at, 1s);
    }
  }
  // Three failed sends give three lines; the passes in between, which sent nothing, add none.
  EXPECT_EQ(f_.line_codes(), std::vector<std::string>(3, "EXECUTION_USAGE_REPORT_RETRY"));
  EXPECT_NE(
      f_.lines[0].find("用量上报失败，将以同一事件标识重试：执行用量上报失败：HTTP 503（BUSY）"),
      std::string::npos);
  EXPECT_EQ(spooled(), 0u);
}

}  // namespace
}  // namespace dravon::execution_loop
