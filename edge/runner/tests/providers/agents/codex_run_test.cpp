/*
 * Runs the Codex adapter end to end against a scripted app-server that speaks JSON-RPC over stdin
 * and stdout. A test installs a script, builds a start or resume request, and hands the run to
 * run_to_end, which polls it, answers approvals and gathers the events. The test then compares the
 * outcome, and often the stdin lines the agent recorded. Installing comes first, because the
 * request's detection uses the path that install leaves in agent_.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "base/json.hpp"
#include "providers/agents/codex.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/printers.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/fake_agent.hpp"
#include "testing/patience.hpp"
#include "testing/scratch_dir.hpp"

// Codex runs through the provider table's record against a fake app-server.
namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

using launch_fixture::kExecution;

std::string line(const Json& message) { return json::dump_compact(message) + "\n"; }

Json approval_request(int id, std::string_view method, const Json& params) {
  return {{"method", method}, {"id", id}, {"params", params}};
}

class CodexRunTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    fs::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  const SharedAdapter& record() const {
    for (const SharedAdapter& r : providers::provider_records()) {
      if (r.kind == ProviderKind::kCodex) return r;
    }
    std::abort();
  }

  // The app-server: answers initialize (refusing it without client information), the thread
  // request with `thread`, the turn request, then plays `rest`.
  void install(const Json& thread, const Json& rest) {
    // One step for each line the adapter sends: the initialize request, the initialized
    // notification, which is only read because it gets no answer, the thread request and the turn
    // request. The model name is padded with blanks, and the tests expect it trimmed.
    Json steps = {{{"answer_initialize", {{"userAgent", "fake/0.1"}}}},
                  {{"read_line", true}},
                  {{"answer", {{"thread", thread}, {"model", " gpt-fake "}}}},
                  {{"answer", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}}};
    for (const Json& step : rest) steps.push_back(step);
    agent_ = agents_.install("codex", Json{{"steps", steps}}.dump());
  }

  ProviderConfig config() const { return *ProviderConfig::create("default", std::nullopt); }
  Detection detection() const {
    return launch_fixture::detection(agent_, agents_.root(), ProviderKind::kCodex);
  }
  sandbox::PreparedWorkspace workspace() const {
    return launch_fixture::workspace(root_, root_ / "ws", kExecution);
  }
  StartRequest start_request() const {
    // The quotes in the prompt make escaping matter. The approvals test rebuilds the expected
    // stdin from the same text, so the two must change together.
    return *StartRequest::create(kExecution, "fix \"it\"", config(), detection(), workspace());
  }
  ResumeRequest resume_request(std::string session) const {
    return *ResumeRequest::create(kExecution, std::move(session), config(), detection(),
                                  workspace());
  }

  // Polls until the run is finished, answering each approval as `grant` decides; a failure of
  // poll ends it.
  static std::expected<std::vector<ProviderEvent>, AdapterError> run_to_end(
      const ProviderAdapter& adapter, RunningProvider& run,
      const std::function<bool(const Approval&)>& grant = nullptr) {
    std::vector<ProviderEvent> all;
    // Bounds the wait: a run that does not end in time returns the events so far, and the caller's
    // comparison then reports what is missing.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!run.terminal_emitted && std::chrono::steady_clock::now() < deadline) {
      auto events = adapter.poll(run);
      if (!events) return std::unexpected(std::move(events.error()));
      for (const ProviderEvent& event : *events) {
        // Without `grant` an approval is only recorded and stays unanswered. With it, the
        // approval's own option_id is handed back, which for extra permissions is the JSON the
        // agent asked for.
        if (const auto* approval = std::get_if<Approval>(&event); approval && grant) {
          auto answered = adapter.respond_approval(run, *approval->request_id, approval->option_id,
                                                   grant(*approval));
          if (!answered) return std::unexpected(std::move(answered.error()));
        }
        // Ignored events stand for messages with nothing to report; leaving them out keeps them
        // from shifting the positions the tests compare.
        if (!std::holds_alternative<Ignored>(event)) all.push_back(event);
      }
      // Nothing waits inside poll: the caller paces it.
      std::this_thread::sleep_for(5ms);
    }
    return all;
  }

  testing::FakeAgentDir agents_;
  fs::path agent_;
};

TEST_F(CodexRunTest, ApprovalsAreAnsweredInTheAgentsProtocol) {
  const Json permissions = {{"network", {{"enabled", true}}},
                            {"fileSystem", {{"write", {"/tmp/out"}}}}};
  // The last step keeps the process alive after turn/completed, so it is that message, and not the
  // agent's exit, that ends the run.
  const Json rest = {
      {{"stdout",
        line({{"method", "thread/started"}, {"params", {{"thread", {{"id", "th-1"}}}}}})}},
      {{"request", approval_request(5, "item/commandExecution/requestApproval",
                                    {{"command", "make test"}, {"reason", "outside"}})}},
      {{"request",
        approval_request(6, "item/permissions/requestApproval", {{"permissions", permissions}})}},
      {{"stdout", line({{"method", "item/agentMessage/delta"}, {"params", {{"delta", "done"}}}})}},
      {{"stdout",
        line({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}})}},
      {{"sleep_ms", 20000}}};
  struct Case {
    const char* name;
    bool grant;
    std::string command_answer;
    std::string permissions_answer;
  };
  // Denying a command is a `decline` decision, but denying extra permissions is an empty
  // `permissions` object in an ordinary result. Granting them repeats the requested object, with
  // its keys in sorted order: fileSystem before network, though the request was built the other
  // way round.
  const std::vector<Case> cases{
      {"granted", true, R"({"jsonrpc":"2.0","id":5,"result":{"decision":"accept"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"permissions":{"fileSystem":{"write":["/tmp/out"]},"network":{"enabled":true}},"scope":"turn"}})"},
      {"denied", false, R"({"jsonrpc":"2.0","id":5,"result":{"decision":"decline"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"permissions":{},"scope":"turn"}})"},
  };
  const auto adapters = providers::required_adapters();
  // The index relies on the order of required_adapters, which the kind check confirms. `adapters`
  // holds the adapter and must outlive this reference.
  const ProviderAdapter& adapter = *adapters[2];
  ASSERT_EQ(adapter.kind(), ProviderKind::kCodex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install({{"id", "th-1"}}, rest);
    auto run = adapter.start(start_request());
    ASSERT_TRUE(run) << run.error().text();
    const auto events = run_to_end(adapter, **run, [&c](const Approval&) { return c.grant; });
    ASSERT_TRUE(events) << events.error().text();
    // Fatal, because fixed positions are read below. Model comes before Started since the thread's
    // answer carries the model, and thread/started is printed later.
    ASSERT_EQ(events->size(), 6U);
    EXPECT_EQ((*events)[0], ProviderEvent(Model{"gpt-fake"}));
    EXPECT_EQ((*events)[1], ProviderEvent(Started{"th-1"}));
    const auto& command = std::get<Approval>((*events)[2]);
    EXPECT_EQ(command.request_id, 5U);
    EXPECT_EQ(command.action, "command_execution");
    EXPECT_EQ(command.target, "make test");
    EXPECT_FALSE(command.option_id);
    const auto& extra = std::get<Approval>((*events)[3]);
    EXPECT_EQ(extra.request_id, 6U);
    EXPECT_EQ(extra.action, "additional_permissions");
    // option_id keeps the whole requested object, as a granting answer repeats it; a command's
    // answer needs only the id and the decision, so its option_id is empty.
    EXPECT_EQ(extra.option_id, json::dump_compact(permissions));
    EXPECT_EQ((*events)[4], ProviderEvent(Output{"done"}));
    EXPECT_EQ((*events)[5], ProviderEvent(Completed{}));

    const auto stdin_lines = testing::FakeAgentDir::stdin_lines(agent_);
    const auto script = codex::start_input("fix \"it\"", kExecution);
    std::string expected_script = script;
    // The script is built before the thread has an id and holds a placeholder in its place. The
    // agent must receive `th-1` there, so the expected text gets the same replacement.
    expected_script.replace(expected_script.find("__DRAVON_SESSION_ID__"),
                            std::string_view("__DRAVON_SESSION_ID__").size(), "th-1");
    ASSERT_EQ(stdin_lines.size(), 6U);
    EXPECT_EQ(stdin_lines[0] + "\n" + stdin_lines[1] + "\n" + stdin_lines[2] + "\n" +
                  stdin_lines[3] + "\n",
              expected_script);
    EXPECT_EQ(stdin_lines[4], c.command_answer);
    EXPECT_EQ(stdin_lines[5], c.permissions_answer);
    // The next case installs the agent again and must count only its own six lines: four from the
    // script and two approval answers.
    fs::remove(agent_.string() + ".stdin");
  }
}

TEST_F(CodexRunTest, ResumeRunsTheSavedThread) {
  const std::string thread = "01a26a81-b0d1-7380-83cd-c8deedc2b83a";
  // The turn has no status, which counts as completed. No thread/started is printed and no Started
  // is expected, only the model from the thread's answer.
  install(
      {{"id", thread}},
      {{{"stdout", line({{"method", "turn/completed"}, {"params", {{"turn", Json::object()}}}})}},
       {{"sleep_ms", 20000}}});
  const auto adapters = providers::required_adapters();
  const ProviderAdapter& adapter = *adapters[2];
  auto run = adapter.resume(resume_request(thread));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = run_to_end(adapter, **run);
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(*events, (std::vector<ProviderEvent>{Model{"gpt-fake"}, Completed{}}));
  const auto lines = testing::FakeAgentDir::stdin_lines(agent_);
  ASSERT_EQ(lines.size(), 4U);
  const auto thread_request = json::parse(lines[2]);
  ASSERT_TRUE(thread_request) << lines[2];
  EXPECT_EQ((*thread_request)["method"], "thread/resume");
  EXPECT_EQ((*thread_request)["params"]["threadId"], thread);
  const auto turn = json::parse(lines[3]);
  ASSERT_TRUE(turn) << lines[3];
  EXPECT_EQ((*turn)["params"]["threadId"], thread);
  // resume_request sets no prompt, so the default one has to reach the agent.
  EXPECT_EQ((*turn)["params"]["input"][0]["text"], kDefaultResumePrompt);
}

// A resume that opened with empty initialize parameters, as the agent would see it.
std::string resume_without_client(std::string_view thread, std::string_view execution,
                                  std::string_view prompt) {
  std::string script = codex::resume_input(thread, execution, prompt);
  // Keeps the script from its first newline on, that newline included, so only the initialize line
  // is exchanged.
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" +
         script.substr(script.find('\n'));
}

TEST_F(CodexRunTest, AppServerRefusesAnInitializeWithoutClientInformation) {
  install({{"id", "th-1"}}, Json::array());
  // A copy, so the shared provider table keeps its own resume_input. The run itself still starts:
  // the refusal arrives as the answer to id 1 and comes out of a later poll as an error.
  SharedAdapter changed = record();
  changed.resume_input = resume_without_client;
  const SharedProviderAdapter adapter(changed);
  auto run = adapter.resume(resume_request("th-1"));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = run_to_end(adapter, **run);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(),
            AdapterError::invalid_output("JSON-RPC 响应返回错误：code=-32600；message=Invalid "
                                         "request: missing field `clientInfo`"));
  EXPECT_EQ(testing::FakeAgentDir::stdin_lines(agent_).at(0),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
}

// The published agent prints the given-up error and the failed turn's completion 12 ms apart; the
// person sees the model's text whether they arrive in one read or in two.
TEST_F(CodexRunTest, TheModelsErrorEndsTheRunThoughTheFailedTurnFollows) {
  const std::string message = "We’re currently experiencing high demand.";
  const std::string error = line(
      {{"method", "error"}, {"params", {{"error", {{"message", message}}}, {"willRetry", false}}}});
  const std::string failed_turn =
      line({{"method", "turn/completed"},
            {"params", {{"turn", {{"status", "failed"}, {"error", {{"message", message}}}}}}}});
  const std::string status =
      line({{"method", "thread/status/changed"}, {"params", Json::object()}});
  // Between the two writes lies more than the 5 ms pause of run_to_end, so a poll can see the
  // error alone. In the single write the failed turn and a status line arrive with it.
  const std::vector<std::pair<const char*, Json>> deliveries{
      {"one write", {{{"stdout", error + failed_turn + status}}, {{"sleep_ms", 20000}}}},
      {"two writes",
       {{{"stdout", error}}, {{"sleep_ms", 12}}, {{"stdout", failed_turn}}, {{"sleep_ms", 20000}}}},
  };
  const auto adapters = providers::required_adapters();
  const ProviderAdapter& adapter = *adapters[2];
  for (const auto& [name, rest] : deliveries) {
    SCOPED_TRACE(name);
    install({{"id", "th-1"}}, rest);
    auto run = adapter.start(start_request());
    ASSERT_TRUE(run) << run.error().text();
    const auto events = run_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    // One ending only, from the `error` message: the failed turn by itself would give the code
    // codex_turn_failed, and it must add no second Failed.
    EXPECT_EQ(*events,
              (std::vector<ProviderEvent>{Model{"gpt-fake"}, Failed{"codex_error", message}}));
  }
}

}  // namespace
}  // namespace dravon::providers::adapter
