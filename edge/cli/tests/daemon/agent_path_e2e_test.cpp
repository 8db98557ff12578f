// The built worker runs a work item with exactly the agent file its heartbeat offered, whatever
// that file is called, and gives a work item back unrun when that file is gone by the time the
// item arrives.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"

namespace dravon::self_host::agent_path {
namespace {

namespace fs = std::filesystem;
using Route = testing::FakePlatform::Route;
using json::Json;

constexpr std::string_view kAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e21";
constexpr std::string_view kSession = "6cb16ec1-2233-4317-a19d-a5c807648491";
const std::string kAnswer =
    "看过了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库是空的。\nDRAVON_RESULT: SUCCEEDED";

// Claude Code that answers its version probe, records how it was started and answers one turn.
std::string claude_agent() {
  const Json result{
      {"type", "result"},       {"subtype", "success"},
      {"is_error", false},      {"result", kAnswer},
      {"session_id", kSession}, {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
  return claude_session_scenario(kSession, {{{"dump", true}},
                                            {{"stdout", claude_text_line(kSession, kAnswer)}},
                                            {{"stdout", result.dump() + "\n"}}});
}

// Gemini likewise, in its stream-JSON lines.
std::string gemini_agent() {
  const Json init{{"type", "init"}, {"session_id", kSession}, {"model", "gemini-x"}};
  const Json message{{"type", "message"}, {"role", "assistant"}, {"content", kAnswer}};
  const Json result{{"type", "result"},
                    {"status", "success"},
                    {"stats", {{"input_tokens", 3}, {"output_tokens", 2}}}};
  return Json{{"runs", Json::array({{{"args", Json::array({"--version"})},
                                     {"steps", Json::array({{{"stdout", "0.9.0\n"}}})}}})},
              {"steps", Json::array({{{"dump", true}},
                                     {{"stdout", init.dump() + "\n"}},
                                     {{"stdout", message.dump() + "\n"}},
                                     {{"stdout", result.dump() + "\n"}}})}}
      .dump();
}

struct Agent {
  const char* kind;
  const char* executable;
  const char* variable;
  std::string (*scenario)();
};

const Agent kAgents[] = {
    {"CLAUDE_CODE", "claude", "DRAVON_CLAUDE_PATH", claude_agent},
    {"GEMINI", "gemini", "DRAVON_GEMINI_PATH", gemini_agent},
};

std::string lease_answer(std::string_view provider) {
  return Json{{"attemptId", kAttempt},
              {"fencingToken", 7},
              {"signedManifest", signed_manifest(kSecret, kAttempt, 7)},
              {"provider", provider},
              {"taskBrief", "看一下仓库里有什么。"},
              {"oneTimeSecretEnvelope", "dvtt_" + std::string(64, 'a')},
              {"workspaceId", "0190a5b0-0000-7000-8000-000000000002"},
              {"agentInstructions", "只读，不要改文件。"}}
      .dump();
}

class AgentPathE2e : public WorkerE2e {
 protected:
  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.insert(env.end(), extra_.begin(), extra_.end());
    return env;
  }

  // The heartbeat's entry for the kind, if any.
  static std::optional<Json> offered(const testing::FakePlatform::LoggedRequest& heartbeat,
                                     std::string_view kind) {
    const auto body = Json::parse(heartbeat.request.body, nullptr, false);
    if (!body.is_object() || !body["detectedTools"].is_array()) return std::nullopt;
    for (const Json& tool : body["detectedTools"]) {
      if (tool.value("protocol", "") == kind) return tool;
    }
    return std::nullopt;
  }

  // The terminal event of the run, once one was sent.
  std::optional<Json> terminal() const {
    for (const auto& request : platform_.requests(Route::kEvents)) {
      const auto body = Json::parse(request.request.body, nullptr, false);
      const std::string kind = body.is_object() ? body["event"].value("kind", "") : "";
      if (kind == "SUCCEEDED" || kind == "FAILED") return body;
    }
    return std::nullopt;
  }

  std::vector<std::string> extra_;
};

struct PathCase {
  const Agent* agent;
  bool named_by_variable;  // else found on PATH under its own name
};

class AgentFileE2e : public AgentPathE2e, public ::testing::WithParamInterface<PathCase> {};

// An agent named by its path variable as a file of another name (alt/my-<kind>-2) is offered with
// that path and runs the item leased for it with that very file; the same file under its own name
// on PATH does the same.
TEST_P(AgentFileE2e, RunsWithTheFileItsHeartbeatOfferedWhateverItsName) {
  const Agent& agent = *GetParam().agent;
  const fs::path file =
      GetParam().named_by_variable
          ? agents_.install_at(fs::path("alt") / ("my-" + std::string(agent.executable) + "-2"),
                               agent.scenario())
          : agents_.install(agent.executable, agent.scenario());
  if (GetParam().named_by_variable) {
    extra_.push_back(std::string(agent.variable) + "=" + file.string());
  }
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, lease_answer(agent.kind)));
  write_device();
  auto worker = start();

  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 1));
  const auto tool = offered(platform_.requests(Route::kHeartbeat)[0], agent.kind);
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ((*tool)["executablePath"], file.string());
  EXPECT_EQ((*tool)["health"], "HEALTHY");

  ASSERT_TRUE(testing::eventually([&] { return terminal().has_value(); }));
  EXPECT_EQ((*terminal())["event"]["kind"], "SUCCEEDED") << terminal()->dump();
  const auto dump = json::parse(testing::FakeAgentDir::dump(file));
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ((*dump)["argv"][0], file.string());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentFileE2e,
                         ::testing::Values(PathCase{&kAgents[0], true},
                                           PathCase{&kAgents[0], false},
                                           PathCase{&kAgents[1], true},
                                           PathCase{&kAgents[1], false}),
                         [](const ::testing::TestParamInfo<PathCase>& tested) {
                           std::string name = tested.param.agent->executable;
                           return name + (tested.param.named_by_variable ? "ByVariable" : "OnPath");
                         });

class GoneAgentE2e : public AgentPathE2e, public ::testing::WithParamInterface<const Agent*> {};

// An agent removed while the claim answer that leases an item for it goes out (an upgrade, a
// package removed): the item goes back unrun with a line naming the file, and the heartbeats
// after that no longer offer the agent.
TEST_P(GoneAgentE2e, GivesTheLeaseBackUnrunAndIsNoLongerOffered) {
  const Agent& agent = *GetParam();
  const fs::path file = agents_.install(agent.executable, agent.scenario());
  auto answered = std::make_shared<std::atomic<bool>>(false);
  platform_.set_responder(Route::kClaim, [answered, file, kind = std::string(agent.kind)](
                                             const testing::RecordedRequest&) {
    if (answered->exchange(true)) return testing::ScriptedResponse::json(200, "null");
    std::error_code ignored;
    fs::remove(file, ignored);
    return testing::ScriptedResponse::json(200, lease_answer(kind));
  });
  write_device();
  auto worker = start();

  ASSERT_TRUE(platform_.wait_for(Route::kRelease, 1));
  const auto released_at = platform_.requests(Route::kRelease)[0].at;
  const auto heartbeats_after = [&] {
    std::vector<testing::FakePlatform::LoggedRequest> later;
    for (auto& heartbeat : platform_.requests(Route::kHeartbeat)) {
      if (heartbeat.at > released_at) later.push_back(std::move(heartbeat));
    }
    return later;
  };
  // The first heartbeat after the release may have been judged before the removal; the second
  // was judged after it.
  ASSERT_TRUE(testing::eventually([&] { return heartbeats_after().size() >= 2; }));
  const auto tool = offered(heartbeats_after()[1], agent.kind);
  EXPECT_TRUE(!tool || (*tool)["health"] != "HEALTHY") << tool->dump();
  EXPECT_EQ(terminal(), std::nullopt);
  EXPECT_EQ(testing::FakeAgentDir::dump(file), "");
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  const std::string named =
      "提供商可执行文件在检测后已被移除：" + text_forms::shown_text(file.string());
  const std::vector<std::string> messages = log_messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.contains(named);
  })) << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(Agents, GoneAgentE2e, ::testing::Values(&kAgents[0], &kAgents[1]),
                         [](const ::testing::TestParamInfo<const Agent*>& tested) {
                           return std::string(tested.param->executable);
                         });

}  // namespace
}  // namespace dravon::self_host::agent_path
