// Whole attempts while the platform is slow to take the transcript or away: the agent writes on at
// its own pace, the run ends as the agent decided, and every line reaches the platform once, in
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/message_batches.hpp"
#include "execution/message_spill.hpp"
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

}  // namespace
}  // namespace dravon::execution_loop::outage_attempt
