// A finished run leaves no workspace behind: whole attempts against the routing control plane,
// with an agent that writes into its workspace, ended every way an end is settled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "sandbox/workspace_removal.hpp"
#include "testing/file_fixtures.hpp"

// Helpers live in a namespace of their own: test files may be compiled together.
namespace dravon::execution_loop::finished_workspaces {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;

// The pump's clock without its waits, so that the platform's status is asked for at once.
class UnwaitedClock final : public GuardrailClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now() + offset_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    offset_.store(offset_.load() + duration);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(duration, 2ms));
  }

 private:
  std::atomic<std::chrono::steady_clock::duration> offset_{};
};

// A run's settings with that clock, its lines kept.
struct UnwaitedRun {
  UnwaitedRun() {
    settings.driver.lines = lines.sink();
    settings.pump.lines = lines.sink();
    settings.pump.clock = &clock;
  }
  UnwaitedClock clock;
  Lines lines;
  LoopSettings settings;
};

json::Json agent_line(json::Json members) { return json::Json{{"stdout", members.dump() + "\n"}}; }

const std::string kFinishedAnswer =
    "构建好了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n产物是 out.txt。\nDRAVON_RESULT: SUCCEEDED";

// The agent's steps: it starts, writes an output and a hidden file into its workspace, then
// does what `ending` says.
std::string writing_agent(std::vector<json::Json> ending) {
  json::Json all =
      json::Json::array({agent_line({{"probe", "started"}, {"session", "sess-1"}}),
                         {{"write_file", {{"path", "out.txt"}, {"text", "built"}}}},
                         {{"write_file", {{"path", ".cache-index"}, {"text", "cached"}}}},
                         agent_line({{"probe", "text"}, {"text", "在做"}})});
  for (auto& step : ending) all.push_back(std::move(step));
  return all.dump();
}

bool is_terminal_report(const RecordedRequest& request) {
  const json::Json body = body_of(request);
  const std::string kind = body.contains("event") ? body["event"].value("kind", "") : "";
  return kind == "SUCCEEDED" || kind == "FAILED";
}

TEST(FinishedWorkspace, ARunLeavesNoWorkspaceOnceItsEndIsSettled) {
  struct Case {
    std::string name;
    std::string agent;
    std::function<void(RoutingControlPlane&, AttemptRig&)> setup;
    std::string outcome;  // a regular expression over describe()
    bool released = false;
    // The platform never answers the release: the run's mark stays for a later worker.
    bool release_unanswered = false;
  };
  // Run marks name the installation of the test's process.
  (void)sandbox::configure_workspace_installation(fs::temp_directory_path().string());
  const auto none = [](RoutingControlPlane&, AttemptRig&) {};
  const std::vector<Case> cases = {
      {"succeeded",
       writing_agent({agent_line({{"probe", "text"}, {"text", kFinishedAnswer}}),
                      agent_line({{"probe", "completed"}})}),
       none, "completed\\|产物是 out.txt。\\|1"},
      {"failed", writing_agent({{{"stderr", "boom"}}, {{"exit", 3}}}), none,
       "completed\\|.*boom.*\\|0"},
      {"cancelled by the platform", writing_agent({{{"sleep_ms", 60000}}}),
       [](RoutingControlPlane& cp, AttemptRig&) {
         cp.answer("GET " + kAttempt + "/status", [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"status":"TERMINAL"})");
         });
       },
       "released\\|服务端已取消、终结或接管执行", true},
      {"stopped with the runner", writing_agent({{{"sleep_ms", 60000}}}),
       [](RoutingControlPlane& cp, AttemptRig& rig) {
         cp.answer("POST " + kAttempt + "/messages", [&rig](const RecordedRequest&) {
           rig.stop = true;
           return ScriptedResponse::json(200, "{}");
         });
       },
       "released\\|daemon 正在关闭，Provider 进程树已终止", true},
      {"cancelled by the platform, which never answers the release",
       writing_agent({{{"sleep_ms", 60000}}}),
       [](RoutingControlPlane& cp, AttemptRig&) {
         cp.answer("GET " + kAttempt + "/status", [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"status":"TERMINAL"})");
         });
       },
       "released\\|服务端已取消、终结或接管执行.*", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    rig.install(ProviderKind::kClaudeCode, c.agent);
    RoutingControlPlane cp(claim("CLAUDE_CODE", "构建一下"));
    c.setup(cp, rig);
    const fs::path root = rig.workspaces_root();
    const fs::path attempt = root / kAttemptId;
    const fs::path output = attempt / std::to_string(kFence) / "repo" / "app" / "out.txt";
    // Beside the run's own: the usage outbox, the message spill, and an earlier lease's workspace
    // holding a wait the platform took over.
    testing::write_file(root / ".usage-outbox" / "kept.json", "{}");
    testing::write_file(root / ".message-spill" / "kept.5", "spilled");
    testing::write_file(attempt / "5" / "repo" / "app" / "notes.md", "第一轮");
    testing::write_file(attempt / "5.wait", "");
    // The workspace is still there when the end reaches the platform.
    auto there_at_end = std::make_shared<std::atomic<int>>(-1);
    const std::string events = "POST " + kAttempt + "/events";
    cp.answer(events, [there_at_end, output](const RecordedRequest& request) {
      if (is_terminal_report(request)) there_at_end->store(fs::exists(output) ? 1 : 0);
      return ScriptedResponse::json(200, "{}");
    });
    cp.answer("DELETE " + kLease, [there_at_end, output, &c](const RecordedRequest&) {
      there_at_end->store(fs::exists(output) ? 1 : 0);
      return c.release_unanswered ? ScriptedResponse::json(503, "{}")
                                  : ScriptedResponse::no_content();
    });
    UnwaitedRun run;

    const auto result = rig.run(cp, run.settings);

    EXPECT_TRUE(std::regex_match(describe(result), std::regex(c.outcome))) << describe(result);
    EXPECT_EQ(there_at_end->load(), 1);
    EXPECT_FALSE(fs::exists(attempt / std::to_string(kFence)));
    EXPECT_EQ(fs::exists(attempt / (std::to_string(kFence) + ".run")), c.release_unanswered);
    // A release leaves the earlier wait for a later lease to restore; a reported end closes the
    // attempt, and its folder goes with the wait.
    EXPECT_EQ(fs::exists(attempt / "5" / "repo" / "app" / "notes.md"), c.released);
    EXPECT_EQ(fs::exists(attempt), c.released);
    EXPECT_EQ(testing::read_file(root / ".usage-outbox" / "kept.json"), "{}");
    EXPECT_EQ(testing::read_file(root / ".message-spill" / "kept.5"), "spilled");
    EXPECT_EQ(run.lines.count("WORKSPACE_CLEANUP_INCOMPLETE"), 0U);
  }
}

// The workspaces root turns unsafe while the run goes on (another account may now rename in it):
// once the run's end is settled nothing in the root is touched, and one line of the runner's says
// which folder stays and why; the result is not held up.
TEST(FinishedWorkspace, AWorkspaceLeftInARootTurnedUnsafeIsOneLineNamingIt) {
  AttemptRig rig;
  rig.add_adapter(ProviderKind::kClaudeCode);
  rig.install(ProviderKind::kClaudeCode,
              writing_agent({agent_line({{"probe", "text"}, {"text", kFinishedAnswer}}),
                             agent_line({{"probe", "completed"}})}));
  RoutingControlPlane cp(claim("CLAUDE_CODE", "构建一下"));
  const fs::path root = rig.workspaces_root();
  const fs::path workspace = root / kAttemptId / std::to_string(kFence);
  cp.answer("POST " + kAttempt + "/events", [root](const RecordedRequest& request) {
    if (is_terminal_report(request)) fs::permissions(root, fs::perms(0777));
    return ScriptedResponse::json(200, "{}");
  });
  UnwaitedRun run;

  const auto result = rig.run(cp, run.settings);
  fs::permissions(root, fs::perms(0700));

  EXPECT_TRUE(std::regex_match(describe(result), std::regex("completed\\|产物是 out.txt。\\|1")))
      << describe(result);
  EXPECT_EQ(testing::read_file(workspace / "repo" / "app" / "out.txt"), "built");
  ASSERT_EQ(run.lines.count("WORKSPACE_CLEANUP_INCOMPLETE"), 1U);
  const std::string named = "未能清除已结束执行的工作区：" + workspace.string() +
                            "：工作区根目录 " + root.string() + " 已存在且其他账户可以写入";
  EXPECT_EQ(run.lines.count(named), 1U);
}

}  // namespace
}  // namespace dravon::execution_loop::finished_workspaces
