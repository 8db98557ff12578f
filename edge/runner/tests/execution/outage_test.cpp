// Whole attempts while the platform is slow to take the transcript or away: the agent writes on at
// its own pace, the run ends as the agent decided, and every line reaches the platform once, in
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/message_batches.hpp"
#include "execution/message_spill.hpp"
#include "execution/pump.hpp"
#include "execution/report_fixture.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::execution_loop::outage_attempt {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

json::Json say(const json::Json& line) { return json::Json{{"stdout", line.dump() + "\n"}}; }

json::Json probe(std::string_view kind, json::Json members = json::Json::object()) {
  members["probe"] = std::string(kind);
  return say(members);
}

const std::string kAnswer =
    "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: "
    "SUCCEEDED";

// The messages route held open: each request that arrives within `span` of the first one is
// answered only when that span has passed (the client gives up on it after its own time-out).
ScriptedResponse hold_first(
    const std::shared_ptr<std::pair<std::mutex, std::optional<Instant>>>& at,
    std::chrono::seconds span) {
  Instant until{};
  {
    const std::lock_guard lock(at->first);
    if (!at->second) at->second = std::chrono::steady_clock::now() + span;
    until = *at->second;
  }
  std::this_thread::sleep_until(until);
  return ScriptedResponse::json(200, "{}");
}

// The TEXT the platform took, each batch once (a retried batch comes again under its sequence),
// and whether the sequences rose by one from 1.
struct Delivered {
  std::string text;
  bool contiguous = true;
};

Delivered delivered(const RoutingControlPlane& cp) {
  Delivered out;
  std::uint64_t next = 1;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    const json::Json body = body_of(request);
    const std::uint64_t sequence = body.at("batchSequence").get<std::uint64_t>();
    if (sequence + 1 == next) continue;  // the same batch again
    if (sequence != next) out.contiguous = false;
    next = sequence + 1;
    for (const json::Json& message : body.at("messages")) {
      if (message.at("kind") == "TEXT") out.text += message.at("content").get<std::string>();
    }
  }
  return out;
}

// The platform took the agent's text lines whole and in order, then the text of its answer.
void expect_whole_lines(const RoutingControlPlane& cp, const std::string& unit) {
  const Delivered got = delivered(cp);
  EXPECT_TRUE(got.contiguous);
  std::size_t units = 0;
  while (got.text.compare(units * unit.size(), unit.size(), unit) == 0) ++units;
  const std::string rest = got.text.substr(units * unit.size());
  EXPECT_TRUE(rest.starts_with("读完了。")) << units << " lines, then " << rest.substr(0, 80);
  EXPECT_GT(units, 0u);
}

// An agent that writes 4,000 events a second, well within its limit of 10,000 a second, and makes
// up at once for any time it could not write; its text and thinking take turns, so that each line
// is a message of its own. While the platform holds the transcript's requests open for 8 s, the
// agent is never kept from writing, so no backlog of its output is read as if it had written it in
// one second, and the run succeeds with every line delivered.
TEST(OutageAttempt, AnAgentWritesOnWhileThePlatformHoldsItsTranscript) {
  const std::string unit = "0123456789";
  const std::string line = json::Json{{"probe", "text"}, {"text", unit}}.dump() + "\n" +
                           json::Json{{"probe", "thinking"}, {"text", "thinking"}}.dump() + "\n";
  constexpr double kEventsPerSecond = 4000;
  constexpr double kSeconds = 10;
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back({{"stream", line},
                   {"bytes_per_second", kEventsPerSecond / 2 * static_cast<double>(line.size())},
                   {"seconds", kSeconds}});
  steps.push_back(say({{"probe", "text"}, {"text", kAnswer}}));
  steps.push_back(probe("completed"));
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  auto held = std::make_shared<std::pair<std::mutex, std::optional<Instant>>>();
  cp.answer("POST " + kAttempt + "/messages",
            [held](const RecordedRequest&) { return hold_first(held, 8s); });
  Lines lines;
  LoopSettings settings;
  settings.driver.lines = lines.sink();
  settings.pump.lines = lines.sink();

  EXPECT_EQ(describe(rig.run(cp, settings)), "completed|仓库只有一个 README。|1");

  expect_whole_lines(cp, unit);
}

// A platform away while the agent writes 2 MiB, until what waits past the run's memory bound (made
// small here) has gone to the run's spill file: it comes back in order, the platform takes every
// line once, and nothing of the spill is left.
TEST(OutageAttempt, WhatWaitsPastTheMemoryBoundComesBackFromTheSpillInOrder) {
  const std::string unit(1000, 'x');
  const std::string line = json::Json{{"probe", "text"}, {"text", unit}}.dump() + "\n";
  const dravon::test::TempDir reports;
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back({{"timed_lines",
                    {{"text", line},
                     {"bytes", 2048 * line.size()},
                     {"report", (reports.path() / "writes").string()}}}});
  steps.push_back(say({{"probe", "text"}, {"text", kAnswer}}));
  steps.push_back(probe("completed"));
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  auto spilled = std::make_shared<std::atomic<bool>>(false);
  cp.answer("POST " + kAttempt + "/messages", [spilled](const RecordedRequest&) {
    return spilled->load() ? ScriptedResponse::json(200, "{}")
                           : ScriptedResponse::text(503, "away");
  });
  const fs::path folder =
      message_spill_path(fs::canonical(rig.workspaces_root()), kAttemptId, kFence).parent_path();
  std::atomic<bool> ended{false};
  std::thread watch([&] {
    while (!ended.load()) {
      std::error_code ec;
      if (fs::exists(folder, ec) && !fs::is_empty(folder, ec)) spilled->store(true);
      std::this_thread::sleep_for(5ms);
    }
  });
  Lines lines;
  LoopSettings settings;
  settings.driver.lines = lines.sink();
  settings.pump.lines = lines.sink();
  settings.pump.messages_held_in_memory = 512 << 10;

  const std::string outcome = describe(rig.run(cp, settings));
  ended.store(true);
  watch.join();
  EXPECT_EQ(outcome, "completed|仓库只有一个 README。|1");
  EXPECT_TRUE(spilled->load());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(folder, ec)) << ec.message();
  EXPECT_GT(lines.count("EXECUTION_MESSAGE_REPORT_RETRY"), 0u);

  expect_whole_lines(cp, unit);
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    EXPECT_LE(request.body.size(), kMaxBatchBodyBytes);
  }
}

// A spill folder that is not the runner's alone (others may write into it; in a shared root another
// account could have made it) is never written: what waits past the memory bound stays in memory,
// the run says so once, and every line still reaches the platform once, in order.
TEST(OutageAttempt, WhatWaitsStaysInMemoryWhenTheSpillFolderIsNotTheRunnersAlone) {
  const std::string unit(1000, 'y');
  const std::string line = json::Json{{"probe", "text"}, {"text", unit}}.dump() + "\n";
  const dravon::test::TempDir reports;
  const fs::path written = reports.path() / "writes";
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  json::Json steps = json::Json::array();
  steps.push_back(probe("started", {{"session", "sess-1"}}));
  steps.push_back(
      {{"timed_lines",
        {{"text", line}, {"bytes", 1024 * line.size()}, {"report", written.string()}}}});
  steps.push_back(say({{"probe", "text"}, {"text", kAnswer}}));
  steps.push_back(probe("completed"));
  rig.install(ProviderKind::kClaudeCode, steps.dump());
  const fs::path folder =
      message_spill_path(fs::canonical(rig.workspaces_root()), kAttemptId, kFence).parent_path();
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  // Away until the agent has written everything.
  cp.answer("POST " + kAttempt + "/messages", [written](const RecordedRequest&) {
    return fs::exists(written) ? ScriptedResponse::json(200, "{}")
                               : ScriptedResponse::text(503, "away");
  });
  Lines lines;
  LoopSettings settings;
  settings.driver.lines = lines.sink();
  settings.pump.lines = lines.sink();
  settings.pump.messages_held_in_memory = 256 << 10;

  EXPECT_EQ(describe(rig.run(cp, settings)), "completed|仓库只有一个 README。|1");

  EXPECT_EQ(lines.count("EXECUTION_MESSAGE_SPILL_STOPPED"), 1u);
  EXPECT_EQ(lines.count("消息暂存目录 " + folder.string() + " 已存在且其他账户可以写入"), 1u);
  EXPECT_TRUE(fs::is_empty(folder));
  expect_whole_lines(cp, unit);
}

// A platform (or a proxy before it) that refuses request bodies over a cap with 413, as many do at
// 1 MiB or less: before, during and after an outage, the runner cuts what is refused and sends it
// again, so the run ends as the agent decided with every line taken once, in order. Only where
// not even a cut message fits does the run fail, and it says why.
TEST(OutageAttempt, APlatformCappingRequestBodiesTakesEveryLineInBatchesCutToFit) {
  // What the platform does until the agent has written its last line, so that a backlog larger
  // than the cap waits however slowly a busy machine runs the agent.
  enum class UntilWritten {
    kTakes,            // nothing: it takes each request as it comes
    kAway,             // answers 503
    kHoldsFirstAnswer  // holds its answer to the first request it takes
  };
  struct Case {
    std::string name;
    std::size_t cap;  // bytes of body
    UntilWritten until_written;
    std::size_t filler;  // bytes of each line but its number
    std::size_t lines;
    std::string outcome;  // describe() of the result, or its start
  };
  const std::string succeeded = "completed|仓库只有一个 README。|1";
  const Case cases[] = {
      {"64 KiB, a platform slow to answer at first", 64 << 10, UntilWritten::kHoldsFirstAnswer,
       1000, 3072, succeeded},
      {"512 KiB, after an outage", 512 << 10, UntilWritten::kAway, 1000, 4096, succeeded},
      {"4 KiB, each line longer than that", 4 << 10, UntilWritten::kTakes, 7000, 96, succeeded},
      // A message cut to its floor takes some 350 bytes; the ERROR message that says why, fewer.
      {"320 bytes: not even a cut message fits", 320, UntilWritten::kTakes, 1000, 64,
       "completed|执行消息切到最短仍超出控制面请求体上限：执行消息上报失败：HTTP "
       "413（PAYLOAD_TOO_LARGE）|0"},
  };
  const dravon::test::TempDir markers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path written = markers.path() / c.name;
    const std::string filler(c.filler, 'x');
    json::Json steps = json::Json::array();
    steps.push_back(probe("started", {{"session", "sess-1"}}));
    steps.push_back(
        {{"numbered",
          {{"text", json::Json{{"probe", "text"}, {"text", "{n} " + filler + "\n"}}.dump() + "\n"},
           {"count", c.lines},
           {"bytes_per_second", 1 << 20}}}});
    steps.push_back({{"write_file", {{"path", written.string()}, {"text", "written"}}}});
    steps.push_back(say({{"probe", "text"}, {"text", kAnswer}}));
    steps.push_back(probe("completed"));
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, steps.dump());
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    struct Capped {
      std::mutex mutex;
      std::vector<std::string> accepted;  // bodies, in the order taken
      std::size_t refused = 0;
      // A batch taken before came again (its answer was lost) with other messages.
      std::size_t changed_on_retry = 0;
    };
    auto platform = std::make_shared<Capped>();
    cp.answer("POST " + kAttempt + "/messages", [platform, c,
                                                 written](const RecordedRequest& request) {
      if (c.until_written == UntilWritten::kAway && !fs::exists(written)) {
        return ScriptedResponse::text(503, "away");
      }
      {
        const std::lock_guard lock(platform->mutex);
        if (request.body.size() > c.cap) {
          ++platform->refused;
          return ScriptedResponse::json(413, R"({"code":"PAYLOAD_TOO_LARGE"})");
        }
        // A sequence already taken is taken again without a second copy, as the platform does.
        const std::uint64_t sequence =
            json::parse(request.body).value().at("batchSequence").get<std::uint64_t>();
        if (sequence >= 1 && sequence <= platform->accepted.size()) {
          const std::string& before = platform->accepted[sequence - 1];
          if (before != request.body) ++platform->changed_on_retry;
          return ScriptedResponse::json(200, "{}");
        }
        platform->accepted.push_back(request.body);
        if (c.until_written != UntilWritten::kHoldsFirstAnswer || platform->accepted.size() > 1) {
          return ScriptedResponse::json(200, "{}");
        }
      }
      (void)testing::eventually([&] { return fs::exists(written); }, testing::kPatience);
      return ScriptedResponse::json(200, "{}");
    });
    Lines lines;
    LoopSettings settings;
    settings.driver.lines = lines.sink();
    settings.pump.lines = lines.sink();

    const std::string outcome = describe(rig.run(cp, settings));

    const std::lock_guard lock(platform->mutex);
    EXPECT_GT(platform->refused, 0u);
    EXPECT_EQ(platform->changed_on_retry, 0u);
    if (outcome != c.outcome) {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
      continue;
    }
    const auto events = cp.requests_to("POST " + kAttempt + "/events");
    ASSERT_FALSE(events.empty());
    const json::Json last_event = body_of(events.back())["event"];
    if (c.outcome != succeeded) {
      EXPECT_EQ(last_event["kind"], "FAILED");
      EXPECT_EQ(last_event["failure"]["code"], "EXECUTION_MESSAGE_INVALID");
      // The transcript ends with the reason, as an ERROR message.
      ASSERT_FALSE(platform->accepted.empty());
      const json::Json taken = json::parse(platform->accepted.back()).value();
      EXPECT_EQ(taken.at("messages").back().at("kind"), "ERROR");
      EXPECT_EQ(taken.at("messages").back().at("content"),
                c.outcome.substr(std::string_view("completed|").size(),
                                 c.outcome.size() - std::string_view("completed||0").size()));
      continue;
    }
    EXPECT_EQ(last_event["kind"], "SUCCEEDED");
    // Each batch taken once, under sequences rising by one from 1; its lines whole and in order.
    std::string text;
    for (std::size_t i = 0; i < platform->accepted.size(); ++i) {
      const json::Json body = json::parse(platform->accepted[i]).value();
      EXPECT_EQ(body.at("batchSequence"), i + 1);
      for (const json::Json& message : body.at("messages")) {
        if (message.at("kind") == "TEXT") text += message.at("content").get<std::string>();
      }
    }
    std::size_t at = 0;
    for (std::size_t n = 1; n <= c.lines; ++n) {
      const std::string line = std::to_string(n) + " " + filler + "\n";
      if (text.compare(at, line.size(), line) != 0) {
        ADD_FAILURE() << "line " << n << " missing; there: " << text.substr(at, 80);
        break;
      }
      at += line.size();
    }
    EXPECT_TRUE(text.substr(at).starts_with("读完了。")) << text.substr(at, 80);
    EXPECT_GT(lines.count(std::string(kMessagesCutPrefix)), 0u);
  }
}

// The platform holds every message request open (for longer than the test waits) while a run is
// given back: the release comes without waiting for the held request, whose batch counts as not
// sent, and no request in the window that follows the event gets a time-out past it (the
// client's here is far longer than the test waits), so the release follows the event within the
// window (3 s) and what ending the agent and the release take, which a busy machine slows by
// seconds, not by a time-out's worth. The window counts from when the loop itself saw the event,
// as its log line says, not from the platform's answer, which a busy machine may keep from it for
// a while.
TEST(OutageAttempt, TheReleaseComesWithinItsWindowWhileThePlatformHoldsTheTranscript) {
  const std::string messages_route = "POST " + kAttempt + "/messages";
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int now_held = 0;
    bool ever_held = false;
    bool let_go = false;
    std::optional<bool> released_while_held;
    // When the run was to be given back (the first stop, TERMINAL or refused renewal), and when
    // it was.
    std::optional<Instant> event_at;
    std::optional<Instant> released_at;
    // When the loop began to give the run back, and the line it wrote then.
    std::optional<Instant> giving_back_at;
    std::string giving_back;
  };
  using HeldPtr = std::shared_ptr<Held>;
  const auto hold = [](const HeldPtr& held) {
    std::unique_lock lock(held->mutex);
    ++held->now_held;
    held->ever_held = true;
    held->changed.notify_all();
    held->changed.wait_for(lock, testing::kPatience, [&] { return held->let_go; });
    --held->now_held;
    return ScriptedResponse::json(200, "{}");
  };
  // Whether the run is now to be given back: once a request has been held.
  const auto once_held = [](const HeldPtr& held) {
    const std::lock_guard lock(held->mutex);
    if (held->ever_held && !held->event_at) held->event_at = Clock::now();
    return held->ever_held;
  };
  const json::Json writes_on = {
      {"stream", json::Json{{"probe", "text"}, {"text", "line\n"}}.dump() + "\n"},
      {"bytes_per_second", 20000},
      {"seconds", 60}};
  struct Case {
    std::string name;
    std::vector<json::Json> agent;  // after its start
    std::function<void(RoutingControlPlane&, AttemptRig&, LoopSettings&, HeldPtr)> platform;
    std::string outcome;  // the start of describe()'s text
  };
  const Case cases[] = {
      {"the runner stops",
       {writes_on},
       [&](RoutingControlPlane& cp, AttemptRig& rig, LoopSettings&, HeldPtr held) {
         cp.answer(messages_route, [&rig, held, hold](const RecordedRequest&) {
           {
             const std::lock_guard lock(held->mutex);
             if (!held->event_at) held->event_at = Clock::now();
           }
           rig.stop = true;
           return hold(held);
         });
       },
       "released|daemon 正在关闭，Provider 进程树已终止"},
      {"the platform ends the execution",
       {writes_on},
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings&, HeldPtr held) {
         cp.answer(messages_route, [held, hold](const RecordedRequest&) { return hold(held); });
         cp.answer("GET " + kAttempt + "/status", [held, once_held](const RecordedRequest&) {
           return ScriptedResponse::json(
               200, once_held(held) ? R"({"status":"TERMINAL"})" : R"({"status":"ACTIVE"})");
         });
       },
       "released|服务端已取消、终结或接管执行"},
      {"the lease is lost",
       {writes_on},
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings& settings, HeldPtr held) {
         settings.driver.timing.renewal_interval = 50ms;
         cp.answer(messages_route, [held, hold](const RecordedRequest&) { return hold(held); });
         cp.answer("POST " + kLease + ":keepalive", [held, once_held](const RecordedRequest&) {
           return once_held(held)
                      ? ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE"})")
                      : ScriptedResponse::json(200, "{}");
         });
       },
       "released|独立续租被服务端拒绝："},
      // The final response's batch carries the claim's deadline, an hour away, as its time-out.
      {"the lease is lost while the final response waits",
       {say({{"probe", "text"}, {"text", kAnswer}}), probe("completed")},
       [&](RoutingControlPlane& cp, AttemptRig&, LoopSettings& settings, HeldPtr held) {
         settings.driver.timing.renewal_interval = 50ms;
         cp.answer(messages_route, [held, hold](const RecordedRequest& request) {
           if (request.body.find("FINAL_RESPONSE") == std::string::npos) {
             return ScriptedResponse::json(200, "{}");
           }
           return hold(held);
         });
         cp.answer("POST " + kLease + ":keepalive", [held, once_held](const RecordedRequest&) {
           return once_held(held)
                      ? ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE"})")
                      : ScriptedResponse::json(200, "{}");
         });
       },
       "released|独立续租被服务端拒绝："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json steps = json::Json::array();
    steps.push_back(probe("started", {{"session", "sess-1"}}));
    for (const json::Json& step : c.agent) steps.push_back(step);
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, steps.dump());
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    auto held = std::make_shared<Held>();
    LoopSettings settings;
    Lines lines;
    settings.driver.lines = lines.sink();
    settings.pump.lines = lines.sink();
    c.platform(cp, rig, settings, held);
    rig.note = [held](std::string_view line) {
      if (!line.starts_with(kGivingBack)) return;
      const std::lock_guard lock(held->mutex);
      if (held->giving_back_at) return;
      held->giving_back_at = Clock::now();
      held->giving_back = line;
    };
    cp.answer("DELETE " + kLease, [held](const RecordedRequest&) {
      const std::lock_guard lock(held->mutex);
      held->released_while_held = held->now_held > 0;
      held->released_at = Clock::now();
      return ScriptedResponse::no_content();
    });
    const control_plane::SecretExchange patient = test::patient_exchange(cp.base_url());

    const std::string outcome = describe(rig.run(patient, cp.base_url(), settings));
    {
      const std::lock_guard lock(held->mutex);
      held->let_go = true;
    }
    held->changed.notify_all();

    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    const std::lock_guard lock(held->mutex);
    EXPECT_TRUE(held->ever_held);
    EXPECT_EQ(held->released_while_held, std::optional(true))
        << "the release waited for the held request";
    ASSERT_TRUE(held->event_at && held->giving_back_at && held->released_at);
    // The line says why, as the outcome does.
    EXPECT_TRUE(
        held->giving_back.starts_with(std::string(kGivingBack) + std::string(kAttemptId) + "：" +
                                      c.outcome.substr(std::string_view("released|").size())))
        << held->giving_back;
    EXPECT_LE(*held->event_at, *held->giving_back_at) << "given back before the event";
    EXPECT_LT(*held->released_at - *held->giving_back_at, 20s)
        << "the release came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*held->released_at -
                                                                 *held->giving_back_at)
               .count()
        << " ms after the loop saw the event";
  }
}

}  // namespace
}  // namespace dravon::execution_loop::outage_attempt
