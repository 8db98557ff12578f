#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/agents/hermes.hpp"
#include "providers/json_rpc.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/output_parser.hpp"
#include "providers/printers.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/fake_agent.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

using launch_fixture::kExecution;

// One line of a recorded conversation: written to the agent ("in") or printed by it.
struct RecordedLine {
  bool in = false;
  std::string line;
};

std::vector<RecordedLine> recorded(const std::string& name) {
  std::ifstream file(dravon::testing::agent_fixture_path("acp") / name);
  std::vector<RecordedLine> lines;
  for (std::string text; std::getline(file, text);) {
    const auto entry = json::parse(text);
    if (!entry) continue;
    lines.push_back({(*entry)["dir"] == "in", (*entry)["line"].get<std::string>()});
  }
  return lines;
}

std::vector<std::string> written_lines(const std::vector<RecordedLine>& lines) {
  std::vector<std::string> in;
  for (const RecordedLine& l : lines) {
    if (l.in) in.push_back(l.line);
  }
  return in;
}

// The agent's side of a recording: it reads what was written and prints what it printed.
Json replay_steps(const std::vector<RecordedLine>& lines) {
  Json steps = Json::array();
  for (const RecordedLine& l : lines) {
    steps.push_back(l.in ? Json{{"read_line", true}} : Json{{"stdout", l.line + "\n"}});
  }
  return steps;
}

std::string line_of(const Json& message) { return message.dump() + "\n"; }

Json update(const Json& body) {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"update", body}}}};
}
Json text_update(const std::string& text) {
  return update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}
const Json kEndTurn = {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};

std::vector<ProviderEvent> without_ignored(const std::vector<ProviderEvent>& events) {
  std::vector<ProviderEvent> kept;
  for (const ProviderEvent& event : events) {
    if (!std::holds_alternative<Ignored>(event)) kept.push_back(event);
  }
  return kept;
}

class AcpRunTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    fs::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  // The table's adapter for `kind`, its agent a fake playing `steps`.
  SharedProviderAdapter adapter(ProviderKind kind, const Json& steps) {
    SharedAdapter record;
    for (const SharedAdapter& r : providers::provider_records()) {
      if (r.kind == kind) record = r;
    }
    Json all = Json::array({{{"dump", true}}});
    for (const Json& step : steps) all.push_back(step);
    agent_ = agents_.install(record.executable, Json{{"steps", all}}.dump());
    // What an earlier run of the same agent logged is not this run's.
    for (const char* log : {".stdin", ".dump"}) fs::remove(agent_.string() + log);
    return SharedProviderAdapter(record);
  }

  ProviderConfig config(const std::string& model) const {
    return *ProviderConfig::create(model, std::nullopt);
  }
  Detection detection(ProviderKind kind) const {
    return launch_fixture::detection(agent_, agents_.root(), kind);
  }
  sandbox::PreparedWorkspace workspace() const {
    return launch_fixture::workspace(root_, root_ / "ws", kExecution);
  }
  StartRequest start_request(ProviderKind kind, const std::string& model,
                             const std::string& prompt) const {
    return *StartRequest::create(kExecution, prompt, config(model), detection(kind), workspace());
  }
  ResumeRequest resume_request(ProviderKind kind, const std::string& session,
                               const std::string& prompt) const {
    return (*ResumeRequest::create(kExecution, session, config("m1"), detection(kind), workspace()))
        .with_resume_prompt(prompt);
  }

  // Polls until the run has ended, answering each approval as `grant` decides.
  static std::vector<ProviderEvent> run_to_end(
      const ProviderAdapter& adapter, RunningProvider& run,
      const std::function<bool(const Approval&)>& grant = nullptr) {
    std::vector<ProviderEvent> all;
    const bool ended = testing::eventually(
        [&] {
          auto events = adapter.poll(run);
          if (!events) {
            ADD_FAILURE() << events.error().text();
            return true;
          }
          for (const ProviderEvent& event : *events) {
            if (const auto* approval = std::get_if<Approval>(&event); approval != nullptr) {
              EXPECT_TRUE(adapter.respond_approval(run, approval->request_id.value(),
                                                   approval->option_id, grant && grant(*approval)));
            }
            all.push_back(event);
          }
          return run.terminal_emitted;
        },
        10s);
    EXPECT_TRUE(ended);
    return all;
  }

  std::vector<std::string> argv() const {
    const auto dump = json::parse(testing::FakeAgentDir::dump(agent_));
    EXPECT_TRUE(dump);
    if (!dump) return {};
    auto args = (*dump)["argv"].get<std::vector<std::string>>();
    args.erase(args.begin());
    return args;
  }
  std::vector<std::string> stdin_lines() const {
    return testing::FakeAgentDir::stdin_lines(agent_);
  }

  testing::FakeAgentDir agents_;
  fs::path agent_;
};

// A real agent's recorded turns, played back: the runner writes exactly what was written to it
// (scripts and approval answers), and a resumed session's replayed history is not reported again.
TEST_F(AcpRunTest, RecordedConversationsPlayBack) {
  struct Case {
    const char* file;
    bool resume;
    bool grant;
  };
  const std::string session = "ses_d95754d13ffeXzvCYtnbimYu6t";
  const Case cases[] = {
      {"acp-opencode-1.19.5-start-tool-allow.jsonl", false, true},
      {"acp-opencode-1.19.5-start-tool-deny.jsonl", false, false},
      {"acp-opencode-1.19.5-resume-load.jsonl", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = recorded(c.file);
    ASSERT_FALSE(lines.empty());
    const SharedProviderAdapter hermes = adapter(ProviderKind::kHermes, replay_steps(lines));
    // The prompt is the one recorded in the prompt request.
    const auto prompt_request = json::parse(written_lines(lines)[2]);
    ASSERT_TRUE(prompt_request);
    const std::string prompt = (*prompt_request)["params"]["prompt"][0]["text"];
    auto run = c.resume ? hermes.resume(resume_request(ProviderKind::kHermes, session, prompt))
                        : hermes.start(start_request(ProviderKind::kHermes, "m1", prompt));
    ASSERT_TRUE(run) << run.error().text();
    const auto events =
        without_ignored(run_to_end(hermes, **run, [&](const Approval&) { return c.grant; }));
    ASSERT_TRUE(
        testing::eventually([&] { return stdin_lines().size() >= written_lines(lines).size(); }));
    EXPECT_EQ(stdin_lines(), written_lines(lines));

    ASSERT_FALSE(events.empty());
    const auto* started = std::get_if<Started>(&events.front());
    ASSERT_NE(started, nullptr);
    if (c.resume) {
      // The load's answer names no session; the one resumed is kept, and the four replayed
      // updates (the old answer and its tool call among them) give nothing.
      EXPECT_EQ(started->session_id, session);
      const std::vector<ProviderEvent> expected{Started{session}, Output{"Done: pro"},
                                                Output{"of written"},
                                                Usage{std::nullopt, 11, 7, 0, 0, 0}, Completed{}};
      EXPECT_EQ(events, expected);
    } else {
      const auto approval = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return std::holds_alternative<Approval>(e);
      });
      ASSERT_NE(approval, events.end());
      EXPECT_EQ(std::get<Approval>(*approval).request_id, 0U);
      EXPECT_EQ(std::get<Approval>(*approval).option_id, "once");
      EXPECT_EQ(events.back(), ProviderEvent(Completed{}));
    }
  }
}

TEST_F(AcpRunTest, KimiPermissionIsAnsweredWithItsOptionId) {
  const Json permission = {
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"method", "session/request_permission"},
      {"params",
       {{"sessionId", "k-1"},
        {"toolCall", {{"toolCallId", "c1"}, {"title", "write notes"}, {"kind", "edit"}}},
        {"options",
         {{{"optionId", "proceed_always"}, {"kind", "allow_always"}},
          {{"optionId", "no"}, {"kind", "reject_once"}}}}}}};
  const Json steps = {{{"answer", {{"protocolVersion", 1}}}},
                      {{"answer", {{"sessionId", "k-1"}, {"model", "kimi-k2"}}}},
                      {{"read_line", true}},
                      {{"request", permission}},
                      {{"stdout", line_of(kEndTurn)}}};
  const SharedProviderAdapter kimi = adapter(ProviderKind::kKimi, steps);
  auto run = kimi.start(start_request(ProviderKind::kKimi, "kimi-k2", "write notes"));
  ASSERT_TRUE(run) << run.error().text();
  const auto events =
      without_ignored(run_to_end(kimi, **run, [](const Approval&) { return true; }));
  EXPECT_EQ(argv(), (std::vector<std::string>{"acp", "--model", "kimi-k2"}));
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0], ProviderEvent(Started{"k-1"}));
  EXPECT_EQ(events[1], ProviderEvent(Model{"kimi-k2"}));
  EXPECT_EQ(std::get<Approval>(events[2]).request_id, 0U);
  EXPECT_EQ(events[3], ProviderEvent(Completed{}));
  const auto lines = stdin_lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":".","mcpServers":[]}})");
  EXPECT_EQ(
      lines[2],
      R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"k-1","prompt":[{"type":"text","text":"write notes"}]}})");
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"proceed_always"}}})");
}

TEST_F(AcpRunTest, OpenClawRunWithItsOwnLines) {
  const Json steps = {
      {{"answer", {{"protocolVersion", 1}}}},
      {{"answer", Json::object()}},  // a load's answer names no session
      {{"read_line", true}},
      {{"stdout", line_of({{"type", "text"}, {"text", "hello"}})}},
      {{"stdout", line_of({{"type", "tool_use"}, {"name", "bash"}, {"input", {{"cmd", "ls"}}}})}},
      {{"stdout", line_of(text_update("from acp"))}},
      {{"stdout", line_of({{"type", "result"}})}}};
  const SharedProviderAdapter openclaw = adapter(ProviderKind::kOpenClaw, steps);
  auto run = openclaw.start(start_request(ProviderKind::kOpenClaw, "default", "hi"));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = run_to_end(openclaw, **run);
  const std::vector<ProviderEvent> expected{Started{"dravon-exec-1"}, Output{"hello"},
                                            ToolCall{"bash", R"({"cmd":"ls"})", std::nullopt},
                                            Output{"from acp"}, Completed{}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(argv(), (std::vector<std::string>{"acp", "--session", "agent:main:dravon-exec-1"}));
  const auto lines = stdin_lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"cwd":".","mcpServers":[],"sessionId":"dravon-exec-1"}})");
  EXPECT_EQ(
      lines[2],
      R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"dravon-exec-1","prompt":[{"type":"text","text":"hi"}]}})");
}

// Each agent resumed: a load first replays three updates of the earlier turn, then answers without
// naming the session (its options carry an "id" of their own).
TEST_F(AcpRunTest, ResumeOfEachAgent) {
  struct Case {
    ProviderKind kind;
    std::string session;
    std::string method;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {ProviderKind::kHermes, "h-1", "session/load", {"acp"}},
      {ProviderKind::kKimi, "k-1", "session/resume", {"acp", "--model", "m1"}},
      {ProviderKind::kKiroCli, "kr-1", "session/load", {"acp", "--interactive"}},
      {ProviderKind::kOpenClaw,
       "dravon-old",
       "session/load",
       {"acp", "--session", "agent:m1:dravon-old"}},
  };
  const Json answer = {{"jsonrpc", "2.0"},
                       {"id", 2},
                       {"result", {{"configOptions", {{{"id", "model"}, {"currentValue", "x"}}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.session);
    Json steps = {{{"answer", {{"protocolVersion", 1}}}}, {{"read_line", true}}};
    if (c.method == "session/load") {
      steps.push_back({{"stdout", line_of(text_update("old answer"))}});
      steps.push_back({{"stdout", line_of(update({{"sessionUpdate", "tool_call"},
                                                  {"toolCallId", "c1"},
                                                  {"title", "rm -rf build"},
                                                  {"kind", "execute"}}))}});
      steps.push_back({{"stdout", line_of(update({{"sessionUpdate", "tool_call_update"},
                                                  {"toolCallId", "c1"},
                                                  {"status", "completed"}}))}});
    }
    steps.push_back({{"stdout", line_of(answer)}});
    steps.push_back({{"read_line", true}});
    steps.push_back({{"stdout", line_of(text_update("new answer"))}});
    steps.push_back({{"stdout", line_of(kEndTurn)}});
    const SharedProviderAdapter resumed = adapter(c.kind, steps);
    auto run = resumed.resume(resume_request(c.kind, c.session, "go on"));
    ASSERT_TRUE(run) << run.error().text();
    const std::vector<ProviderEvent> expected{Started{c.session}, Output{"new answer"},
                                              Completed{}};
    EXPECT_EQ(run_to_end(resumed, **run), expected);
    EXPECT_EQ(argv(), c.argv);
    const auto lines = stdin_lines();
    ASSERT_EQ(lines.size(), 3U);
    for (const std::size_t i : {1U, 2U}) {
      const auto request = json::parse(lines[i]);
      ASSERT_TRUE(request) << lines[i];
      EXPECT_EQ((*request)["params"]["sessionId"], c.session);
    }
    EXPECT_EQ((*json::parse(lines[1]))["method"], c.method);
  }
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_hermes(std::string_view line) {
  return hermes::decode(line);
}

TEST(AcpSessionAnswer, TheSessionOfTheSessionRequestsAnswer) {
  struct Case {
    const char* name;
    std::string request;  // line 2 as written
    std::string result;
    std::optional<std::string> session;
  };
  const std::string load =
      R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"cwd":".","mcpServers":[],"sessionId":"s-old"}})";
  const std::string fresh =
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":".","mcpServers":[]}})";
  const Case cases[] = {
      {"a new session's answer", fresh, R"({"sessionId":"s-new","configOptions":[{"id":"model"}]})",
       "s-new"},
      {"a load's answer names none", load, R"({"configOptions":[{"id":"model"}]})", "s-old"},
      {"a session id that is no text, a nested one", load,
       R"({"sessionId":7,"modes":{"sessionId":"deep","id":"x"}})", "s-old"},
      {"the answer's own session wins", load, R"({"sessionId":"s-moved"})", "s-moved"},
      {"nothing named, nothing answered", fresh, R"({"configOptions":[{"id":"model"}]})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseState state;
    state.session_request = acp_session_request(c.request);
    auto result = state.parse(decode_hermes, ParseMode::kAcp, false,
                              R"({"jsonrpc":"2.0","id":2,"result":)" + c.result + "}\n");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->responses, (std::vector<RpcResponse>{{2, c.session}}));
    std::vector<ProviderEvent> started;
    if (c.session) started.emplace_back(Started{*c.session});
    EXPECT_EQ(result->events, started);
  }
}

TEST(AcpSessionAnswer, OnlyALoadsReplayIsSilenced) {
  const std::string permission =
      R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"toolCall":{"title":"ls"}}})";
  const std::string chunk = line_of(text_update("before"));
  const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})";
  struct Case {
    const char* name;
    AcpSessionRequest request;
    std::size_t outputs;  // Output events among the lines
  };
  const Case cases[] = {
      {"load", {"s", true}, 1},
      {"new session", {std::nullopt, false}, 2},
      {"resume", {"s", false}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseState state;
    state.session_request = c.request;
    auto result =
        state.parse(decode_hermes, ParseMode::kAcp, false,
                    chunk + permission + "\n" + answer + "\n" + line_of(text_update("after")));
    ASSERT_TRUE(result) << result.error().text();
    std::size_t outputs = 0;
    std::size_t approvals = 0;
    for (const ProviderEvent& event : result->events) {
      outputs += std::holds_alternative<Output>(event) ? 1 : 0;
      approvals += std::holds_alternative<Approval>(event) ? 1 : 0;
    }
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(approvals, 1U);  // a question is never part of a replay: it is always asked
    EXPECT_EQ(result->events.back(), ProviderEvent(Output{"after"}));
  }
}

}  // namespace
}  // namespace dravon::providers::adapter
