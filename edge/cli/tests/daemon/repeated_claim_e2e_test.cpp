// The built worker against a platform that answers a claim with the lease of an attempt the worker
// runs already.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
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
  // facts, waits for the test's go and then answers.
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

}  // namespace
}  // namespace dravon::self_host
