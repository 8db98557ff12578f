// The built worker against a platform that answers a claim with the lease of an attempt the worker
// runs already, has settled, or whose run an earlier worker of the installation was killed in.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "execution/driver.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_platform.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host {
namespace {

using json::Json;

constexpr std::string_view kRunningAttempt = "0190a5b0-0000-7000-8000-0000000000f1";
constexpr std::string_view kNextAttempt = "0190a5b0-0000-7000-8000-0000000000f2";
constexpr std::string_view kRepeatSession = "0190a5b0-0000-7000-8000-0000000000f3";

class RepeatedClaimWorker : public WorkerE2e {
 protected:
  using Route = testing::FakePlatform::Route;

  // Two runs at most, as the worker of the report ran.
  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    for (std::string& entry : env) {
      if (entry.starts_with("DRAVON_RUNNER_MAX_CONCURRENT=")) {
        entry = "DRAVON_RUNNER_MAX_CONCURRENT=2";
      }
    }
    return env;
  }

  // Claude Code that reads its prompt, leaves a file in its working folder, reports two usage
  // facts and a line of text, waits for the test's go and then answers.
  std::filesystem::path install_waiting_claude() const {
    const Json init{{"type", "system"},
                    {"subtype", "init"},
                    {"session_id", kRepeatSession},
                    {"model", "claude-x"}};
    Json steps = Json::array({{{"write_file", {{"path", "mine.txt"}, {"text", "working"}}}},
                              {{"log_stdin", true}},
                              {{"stdout", init.dump() + "\n"}}});
    for (int i = 1; i <= 2; ++i) {
      const Json usage{{"type", "usage"}, {"input_tokens", 100 + i}, {"output_tokens", i}};
      steps.push_back({{"stdout", usage.dump() + "\n"}});
    }
    steps.push_back({{"stdout", claude_text_line(kRepeatSession, "先看看仓库。\n")}});
    steps.push_back({{"wait_for_file", go_on().string()}});
    const std::string answer =
        "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: "
        "SUCCEEDED";
    steps.push_back({{"stdout", claude_text_line(kRepeatSession, answer)}});
    const Json result{{"type", "result"},
                      {"subtype", "success"},
                      {"is_error", false},
                      {"result", answer},
                      {"session_id", kRepeatSession},
                      {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
    steps.push_back({{"stdout", result.dump() + "\n"}});
    const Json version_run{{"args", Json::array({"--version"})},
                           {"steps", Json::array({{{"stdout", "2.1.346 (Claude Code)\n"}}})}};
    return agents_.install("claude",
                           Json{{"runs", Json::array({version_run})}, {"steps", steps}}.dump());
  }

  std::filesystem::path go_on() const { return root_ / "go-on"; }

  std::filesystem::path work_folder(std::string_view attempt) const {
    return root_ / "workspaces" / std::string(attempt) / "7" / "repo" / "app";
  }

  // The attempt the request is for: its path names it, or its body's event does.
  static std::string attempt_of(const testing::FakePlatform::LoggedRequest& logged) {
    for (const std::string_view attempt : {kRunningAttempt, kNextAttempt}) {
      if (logged.request.target.find(attempt) != std::string::npos) return std::string(attempt);
    }
    const auto body = Json::parse(logged.request.body, nullptr, false);
    if (body.is_object() && body["event"].is_object()) {
      return body["event"].value("attemptId", "");
    }
    return "";
  }

  // The fence a request names: in its body, or in its target's query.
  static std::uint64_t fence_of(const testing::FakePlatform::LoggedRequest& logged) {
    const auto body = Json::parse(logged.request.body, nullptr, false);
    if (body.is_object() && body.contains("fencingToken")) {
      return body["fencingToken"].get<std::uint64_t>();
    }
    if (body.is_object() && body["event"].is_object() && body["event"].contains("fencingToken")) {
      return body["event"]["fencingToken"].get<std::uint64_t>();
    }
    const std::string& target = logged.request.target;
    const std::size_t at = target.find("fencingToken=");
    if (at == std::string::npos) return 0;
    return std::stoull(target.substr(at + std::string_view("fencingToken=").size()));
  }

  // How many requests of the route went to each lease, "<attempt> <fence>".
  std::map<std::string, int> per_lease(Route route) const {
    std::map<std::string, int> counted;
    for (const auto& logged : platform_.requests(route)) {
      ++counted[attempt_of(logged) + " " + std::to_string(fence_of(logged))];
    }
    return counted;
  }

  // Each usage fact and each message batch was sent with one content only, however often it went:
  // a repeat under its id or batch number is the same fact or batch again.
  void expect_no_id_with_other_content() const {
    std::map<std::string, Json> usage;
    for (const auto& logged : platform_.requests(Route::kUsage)) {
      const auto event = Json::parse(logged.request.body)["event"];
      const auto [first_sent, added] = usage.try_emplace(event["providerEventId"], event);
      if (!added) {
        EXPECT_EQ(first_sent->second, event) << first_sent->first;
      }
    }
    std::map<std::string, Json> batches;
    for (const auto& logged : platform_.requests(Route::kMessages)) {
      const auto body = Json::parse(logged.request.body);
      const std::string batch = attempt_of(logged) + " " + std::to_string(fence_of(logged)) + " " +
                                std::to_string(body["batchSequence"].get<std::uint64_t>());
      const auto [first_sent, added] = batches.try_emplace(batch, body["messages"]);
      if (!added) {
        EXPECT_EQ(first_sent->second, body["messages"]) << batch;
      }
    }
  }

  // How many terminal reports each lease had, "<attempt> <fence> <kind>".
  std::map<std::string, int> terminal_reports() const {
    std::map<std::string, int> terminal;
    for (const auto& logged : platform_.requests(Route::kEvents)) {
      const auto body = Json::parse(logged.request.body, nullptr, false);
      const std::string kind = body["event"].value("kind", "");
      if (kind == "SUCCEEDED" || kind == "FAILED") {
        ++terminal[attempt_of(logged) + " " + std::to_string(fence_of(logged)) + " " + kind];
      }
    }
    return terminal;
  }

  // How many requests of the route went to each attempt.
  std::map<std::string, int> per_attempt(Route route) const {
    std::map<std::string, int> counted;
    for (const auto& logged : platform_.requests(route)) ++counted[attempt_of(logged)];
    return counted;
  }

  // How many times the platform was sent each usage fact.
  std::map<std::string, int> usage_sent() const {
    std::map<std::string, int> sent;
    for (const auto& logged : platform_.requests(Route::kUsage)) {
      ++sent[Json::parse(logged.request.body)["event"]["providerEventId"].get<std::string>()];
    }
    return sent;
  }

  // How many times the agent was started to run an attempt (its version probes are not counted):
  // each run reads its prompt to the end.
  static std::size_t agent_runs(const std::filesystem::path& agent) {
    const auto lines = testing::FakeAgentDir::stdin_lines(agent);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "EOF"));
  }

  // How the first worker's life ends once its run of the attempt was reported.
  enum class End : std::uint8_t {
    kStopped,            // an orderly stop, once the run's workspace went
    kKilledOnceSettled,  // SIGKILL, once the run's workspace went
    kKilledAsAnswered,   // SIGKILL as soon as the terminal report was answered
  };

  // A worker runs the attempt under fence 7 to its reported end and ends as `end` says; the next
  // worker of the installation is handed the lease again, byte for byte, then under fence 6, then
  // under fence 8. The first two start nothing: one agent, one start and one terminal report for
  // fence 7, its usage facts never sent with other content. Fence 8, a new lease, runs.
  void settle_then_repeat_in_next_life(End end) {
    const auto claude = install_waiting_claude();
    write(go_on(), "");
    write_device();
    const std::string attempt(kRunningAttempt);
    platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                         200, claude_lease_answer(kRunningAttempt, 7)));
    auto first = start();
    const auto workspace_gone = [&] {
      return !std::filesystem::exists(root_ / "workspaces" / attempt);
    };
    if (end == End::kKilledAsAnswered) {
      ASSERT_TRUE(testing::eventually([&] { return terminal_reports().size() == 1; }));
      EXPECT_EQ(stop(first, SIGKILL).term_signal, SIGKILL);
    } else {
      const std::string ended_line = "执行 " + attempt + " 成功：";
      ASSERT_TRUE(testing::eventually(
          [&] { return messages_with(ended_line).size() == 1 && workspace_gone(); }));
      if (end == End::kStopped) {
        EXPECT_EQ(stop(first, SIGTERM).exit_code, 0);
      } else {
        EXPECT_EQ(stop(first, SIGKILL).term_signal, SIGKILL);
      }
    }
    const std::map<std::string, int> first_reports{{attempt + " 7 SUCCEEDED", 1}};
    ASSERT_EQ(terminal_reports(), first_reports);

    for (const std::uint64_t fence : {7, 6, 8}) {
      platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                           200, claude_lease_answer(kRunningAttempt, fence)));
    }
    auto next = start();
    ASSERT_TRUE(
        testing::eventually([&] { return terminal_reports().size() == 2 && workspace_gone(); },
                            2 * testing::kPatience));
    ASSERT_TRUE(testing::eventually([&] { return usage_sent().size() >= 6; }));
    EXPECT_EQ(stop(next, SIGTERM).exit_code, 0);

    EXPECT_EQ(agent_runs(claude), 2u);
    EXPECT_EQ(per_lease(Route::kStart),
              (std::map<std::string, int>{{attempt + " 7", 1}, {attempt + " 8", 1}}));
    EXPECT_EQ(terminal_reports(), (std::map<std::string, int>{{attempt + " 7 SUCCEEDED", 1},
                                                              {attempt + " 8 SUCCEEDED", 1}}));
    std::set<std::string> facts;
    for (const std::string fence : {"7", "8"}) {
      for (int n = 1; n <= 3; ++n)
        facts.insert(attempt + ":" + fence + ":usage:" + std::to_string(n));
    }
    for (const auto& [id, times] : usage_sent()) EXPECT_TRUE(facts.contains(id)) << id;
    EXPECT_EQ(usage_sent().size(), facts.size());
    expect_no_id_with_other_content();
    const auto repeats = messages_with("已在本机结束");
    const std::string settled_end(execution_loop::kAlreadySettledEnd);
    const std::vector<std::string> settled_lines{
        "认领应答给出的执行 " + attempt + "（租约令牌 7）已在本机结束（租约令牌 7）" + settled_end,
        "认领应答给出的执行 " + attempt + "（租约令牌 6）已在本机结束（租约令牌 7）" + settled_end};
    if (platform_.requests(Route::kRelease).empty()) {
      EXPECT_EQ(repeats, settled_lines);
      return;
    }
    // Killed before the settled lease was recorded, the run's mark told the next worker instead:
    // the lease went back unrun, and the older one started nothing.
    EXPECT_EQ(end, End::kKilledAsAnswered);
    EXPECT_EQ(per_lease(Route::kRelease), (std::map<std::string, int>{{attempt + " 7", 1}}));
    EXPECT_EQ(messages_with(execution_loop::kEarlierWorkerSameFence).size(), 1u)
        << ::testing::PrintToString(log_messages());
    EXPECT_EQ(repeats, std::vector<std::string>{settled_lines[1]});
  }

  std::vector<std::string> messages_with(std::string_view piece) const {
    std::vector<std::string> found;
    for (std::string& message : log_messages()) {
      if (message.find(piece) != std::string::npos) found.push_back(std::move(message));
    }
    return found;
  }
};

// The attempt's lease comes again, byte for byte and then under a later fence, while its run waits
// for the test; a second attempt follows. Nothing of the running attempt starts again: one agent,
// one start, one terminal report, each usage fact once, its folder as its run left it, no release
// that would end the running lease; the repeats take no slot, so the second attempt runs beside
// the first within the two the worker may run.
TEST_F(RepeatedClaimWorker, ALeaseOfARunningAttemptStartsNothing) {
  const auto claude = install_waiting_claude();
  write_device();
  const std::string first = claude_lease_answer(kRunningAttempt, 7);
  for (const std::string& answer : {first, first, claude_lease_answer(kRunningAttempt, 8),
                                    claude_lease_answer(kNextAttempt, 7)}) {
    platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, answer));
  }
  auto worker = start();

  // The second attempt's claim freed the claim slot only once its run had started.
  ASSERT_TRUE(platform_.wait_for(Route::kClaim, 5, 2 * testing::kPatience));
  ASSERT_TRUE(testing::eventually([&] { return agent_runs(claude) >= 2; }));
  EXPECT_EQ(read(work_folder(kRunningAttempt) / "mine.txt"), "working");
  EXPECT_EQ(per_attempt(Route::kStart),
            (std::map<std::string, int>{{std::string(kRunningAttempt), 1},
                                        {std::string(kNextAttempt), 1}}));
  const auto repeats = messages_with("已在本机运行");
  ASSERT_EQ(repeats.size(), 2u) << ::testing::PrintToString(log_messages());
  for (const std::string& line : repeats) {
    EXPECT_NE(line.find(kRunningAttempt), std::string::npos) << line;
  }

  write(go_on(), "");
  const auto ended = [&](std::string_view attempt) {
    return !messages_with("执行 " + std::string(attempt) + " ").empty();
  };
  ASSERT_TRUE(testing::eventually([&] { return ended(kRunningAttempt) && ended(kNextAttempt); },
                                  2 * testing::kPatience));
  std::map<std::string, int> each_once;
  for (const std::string_view attempt : {kRunningAttempt, kNextAttempt}) {
    for (int n = 1; n <= 3; ++n) {
      each_once[std::string(attempt) + ":7:usage:" + std::to_string(n)] = 1;
    }
  }
  // A fact whose report failed goes again with an empty claim's replay.
  ASSERT_TRUE(testing::eventually([&] { return usage_sent().size() >= each_once.size(); }));
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(agent_runs(claude), 2u);
  for (const std::string_view attempt : {kRunningAttempt, kNextAttempt}) {
    SCOPED_TRACE(attempt);
    const auto lines = messages_with("执行 " + std::string(attempt) + " ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("执行 " + std::string(attempt) + " 成功：")) << lines[0];
  }
  EXPECT_EQ(per_attempt(Route::kStart).at(std::string(kRunningAttempt)), 1);
  EXPECT_TRUE(platform_.requests(Route::kRelease).empty());
  std::map<std::string, int> terminal;
  for (const auto& logged : platform_.requests(Route::kEvents)) {
    const auto body = Json::parse(logged.request.body, nullptr, false);
    const std::string kind = body["event"].value("kind", "");
    if (kind == "SUCCEEDED" || kind == "FAILED") ++terminal[attempt_of(logged) + " " + kind];
  }
  EXPECT_EQ(terminal, (std::map<std::string, int>{{std::string(kRunningAttempt) + " SUCCEEDED", 1},
                                                  {std::string(kNextAttempt) + " SUCCEEDED", 1}}));
  EXPECT_EQ(usage_sent(), each_once);
  // A batch may go again after a failed try, but never with other messages.
  std::map<std::string, Json> batches;
  for (const auto& logged : platform_.requests(Route::kMessages)) {
    const auto body = Json::parse(logged.request.body);
    const std::string batch =
        attempt_of(logged) + " " + std::to_string(body["batchSequence"].get<std::uint64_t>());
    const auto [first_sent, added] = batches.try_emplace(batch, body["messages"]);
    if (!added) {
      EXPECT_EQ(first_sent->second, body["messages"]) << batch;
    }
  }
  for (const std::string_view attempt : {kRunningAttempt, kNextAttempt}) {
    EXPECT_FALSE(std::filesystem::exists(root_ / "workspaces" / std::string(attempt))) << attempt;
  }
}

// The attempt's lease comes again after its run ended here, byte for byte and under an earlier
// fence: nothing of it starts again (one agent, one start, one terminal report, each usage fact
// once), and a line says why for each. A later fence, a new lease of the attempt, runs.
TEST_F(RepeatedClaimWorker, ALeaseOfAnAttemptSettledHereStartsNothingUnlessItIsNewer) {
  const auto claude = install_waiting_claude();
  write(go_on(), "");
  write_device();
  platform_.enqueue(Route::kClaim,
                    testing::ScriptedResponse::json(200, claude_lease_answer(kRunningAttempt, 7)));
  auto worker = start();
  const std::string ended_line = "执行 " + std::string(kRunningAttempt) + " 成功：";
  ASSERT_TRUE(testing::eventually([&] { return messages_with(ended_line).size() == 1; }));
  // Its workspace is gone by then.
  ASSERT_TRUE(testing::eventually([&] {
    return !std::filesystem::exists(root_ / "workspaces" / std::string(kRunningAttempt));
  }));

  for (const std::uint64_t fence : {7, 6, 8}) {
    platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                         200, claude_lease_answer(kRunningAttempt, fence)));
  }
  ASSERT_TRUE(testing::eventually([&] { return messages_with(ended_line).size() == 2; },
                                  2 * testing::kPatience));
  ASSERT_TRUE(testing::eventually([&] { return usage_sent().size() >= 6; }));
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_EQ(agent_runs(claude), 2u);
  const std::string attempt(kRunningAttempt);
  EXPECT_EQ(per_lease(Route::kStart),
            (std::map<std::string, int>{{attempt + " 7", 1}, {attempt + " 8", 1}}));
  EXPECT_EQ(terminal_reports(), (std::map<std::string, int>{{attempt + " 7 SUCCEEDED", 1},
                                                            {attempt + " 8 SUCCEEDED", 1}}));
  EXPECT_TRUE(platform_.requests(Route::kRelease).empty());
  std::map<std::string, int> each_once;
  for (const std::string fence : {"7", "8"}) {
    for (int n = 1; n <= 3; ++n)
      each_once[attempt + ":" + fence + ":usage:" + std::to_string(n)] = 1;
  }
  EXPECT_EQ(usage_sent(), each_once);
  expect_no_id_with_other_content();
  const auto repeats = messages_with("已在本机结束");
  EXPECT_EQ(repeats,
            (std::vector<std::string>{
                "认领应答给出的执行 " + attempt + "（租约令牌 7）已在本机结束（租约令牌 7）" +
                    std::string(execution_loop::kAlreadySettledEnd),
                "认领应答给出的执行 " + attempt + "（租约令牌 6）已在本机结束（租约令牌 7）" +
                    std::string(execution_loop::kAlreadySettledEnd)}));
}

// A worker killed while its run sends usage and messages; the next worker of the installation is
// handed the same lease. It runs nothing under it: the lease goes back unstarted, so no usage id or
// batch number the first run sent goes out again with other content, and the platform's next
// lease of the attempt runs under its own fence.
TEST_F(RepeatedClaimWorker, TheLeaseAKilledWorkerWasRunningIsGivenBackUnrun) {
  const auto claude = install_waiting_claude();
  write_device();
  const std::string attempt(kRunningAttempt);
  platform_.enqueue(Route::kClaim,
                    testing::ScriptedResponse::json(200, claude_lease_answer(kRunningAttempt, 7)));
  auto first = start();
  ASSERT_TRUE(testing::eventually(
      [&] { return usage_sent().size() >= 2 && !platform_.requests(Route::kMessages).empty(); }));
  EXPECT_EQ(stop(first, SIGKILL).term_signal, SIGKILL);
  const auto first_sent = usage_sent();

  write(go_on(), "");
  for (const std::uint64_t fence : {7, 8}) {
    platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(
                                         200, claude_lease_answer(kRunningAttempt, fence)));
  }
  auto next = start();
  const std::string ended_line = "执行 " + attempt + " 成功：";
  ASSERT_TRUE(testing::eventually([&] { return messages_with(ended_line).size() == 1; },
                                  2 * testing::kPatience));
  ASSERT_TRUE(testing::eventually([&] { return usage_sent().size() >= first_sent.size() + 3; }));
  EXPECT_EQ(stop(next, SIGTERM).exit_code, 0);

  // The first run's agent, and the next lease's; none under the first lease again.
  EXPECT_EQ(agent_runs(claude), 2u);
  EXPECT_EQ(per_lease(Route::kStart),
            (std::map<std::string, int>{{attempt + " 7", 1}, {attempt + " 8", 1}}));
  EXPECT_EQ(per_lease(Route::kRelease), (std::map<std::string, int>{{attempt + " 7", 1}}));
  EXPECT_EQ(terminal_reports(), (std::map<std::string, int>{{attempt + " 8 SUCCEEDED", 1}}));
  for (const auto& [id, times] : usage_sent()) {
    EXPECT_TRUE(id.starts_with(attempt + ":8:") || first_sent.contains(id)) << id;
  }
  expect_no_id_with_other_content();
  const auto given_back = messages_with("曾由本机此前的任务 Worker");
  ASSERT_EQ(given_back.size(), 1u) << ::testing::PrintToString(log_messages());
  EXPECT_EQ(given_back[0], "认领应答给出的执行 " + attempt + "（租约令牌 7）" +
                               std::string(execution_loop::kEarlierWorkerSameFence) +
                               std::string(execution_loop::kReleaseTaken));
}

// The settled lease is handed back to the worker after an orderly stop and a new start.
TEST_F(RepeatedClaimWorker, ALeaseSettledBeforeAStopStartsNothingInTheNextWorker) {
  settle_then_repeat_in_next_life(End::kStopped);
}

// The settled lease is handed back to the worker after the one that settled it was killed, once
// its workspace had gone or as soon as its terminal report was answered.
TEST_F(RepeatedClaimWorker, ALeaseSettledBeforeAKillStartsNothingInTheNextWorker) {
  settle_then_repeat_in_next_life(End::kKilledOnceSettled);
}

TEST_F(RepeatedClaimWorker, ALeaseReportedAsTheWorkerIsKilledStartsNothingInTheNextWorker) {
  settle_then_repeat_in_next_life(End::kKilledAsAnswered);
}

}  // namespace
}  // namespace dravon::self_host
