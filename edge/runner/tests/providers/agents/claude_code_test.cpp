/*
 * Pins the command lines, the stdin text and the decoded events of two agents that share the
 * stream-json protocol. The first tests call the functions that build arguments and input and
 * compare their results with literals. The recorded tests feed captured output to the decoder,
 * alone or through a ParseState where the order of lines decides the outcome. The last tests take
 * a record from the provider table, install a scripted fake agent under that record's executable
 * name, run the adapter against it and compare the events with the script.
 */
#include "providers/agents/claude_code.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "providers/agents/codebuddy.hpp"
#include "providers/agents/event_printers.hpp"
#include "providers/launch_fixture.hpp"
#include "providers/output_parser.hpp"
#include "providers/printers.hpp"
#include "providers/shared_adapter.hpp"
#include "testing/agent_fixtures.hpp"
#include "testing/fake_agent.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adapter::AdapterError;
using adapter::ProviderKind;
namespace launch_fixture = adapter::launch_fixture;
using adapter::Completed;
using adapter::Output;
using adapter::ProviderEvent;
using adapter::Started;
using adapter::ToolCall;
using adapter::ToolResult;
using adapter::Usage;
using Args = std::vector<std::string>;

// Order counts here: tests compare whole vectors, so a flag and its value stay neighbours and
// anything a case adds comes after this prefix.
const Args kClaude{"--print",
                   "--verbose",
                   "--output-format",
                   "stream-json",
                   "--include-partial-messages",
                   "--input-format",
                   "stream-json",
                   "--permission-mode",
                   "bypassPermissions",
                   "--disallowedTools",
                   "AskUserQuestion",
                   "--strict-mcp-config"};
const Args kCodeBuddy{
    "-p",          "--output-format",   "stream-json",         "--input-format",
    "stream-json", "--verbose",         "--strict-mcp-config", "--permission-mode",
    "default",     "--disallowedTools", "AskUserQuestion"};

Args plus(Args args, const Args& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The lines a real agent printed in one recorded turn.
std::vector<std::string> recorded(const std::string& name) {
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void. A
  // missing file is therefore reported here and gives an empty list, which the callers stop on
  // with their own size checks.
  std::ifstream file(dravon::testing::agent_fixture_path("claude_code") / name);
  EXPECT_TRUE(file) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    // Blank lines are dropped, so an index into the result counts printed messages. Reusing `line`
    // after the move is fine, since getline erases the string before it reads.
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(StreamJsonArguments, ByteExact) {
  struct Case {
    const char* name;
    Args actual;
    Args expected;
  };
  // Only the exact text `default` leaves --model out: `Default`, and `default ` with its space,
  // are passed on as model names. With both present, --model comes before --resume, and a session
  // id such as `s 2` stays one element, so it needs no quoting.
  const Case cases[] = {
      {"claude, default model", claude_code::start("default", "exec-1"), kClaude},
      {"codebuddy, default model", codebuddy::start("default", "exec-1"), kCodeBuddy},
      {"claude, a model", claude_code::start("opus", "exec-1"), plus(kClaude, {"--model", "opus"})},
      {"default in other letter case is a model", codebuddy::start("Default", "exec-1"),
       plus(kCodeBuddy, {"--model", "Default"})},
      {"default with a space is a model", claude_code::start("default ", "x"),
       plus(kClaude, {"--model", "default "})},
      {"claude resume", claude_code::resume("default", "s-1"), plus(kClaude, {"--resume", "s-1"})},
      {"codebuddy resume with a model", codebuddy::resume("m", "s 2"),
       plus(kCodeBuddy, {"--model", "m", "--resume", "s 2"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(StreamJsonInput, OneJsonLineWhateverThePrompt) {
  const std::string prompt = "say \"hi\" \\ then\nnext line 你好 \t\x01";
  const std::string expected =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say \"hi\" \\ then\nnext line 你好 \t\u0001"}]}})"
      "\n";
  EXPECT_EQ(claude_code::stream_input(prompt, "exec-1"), expected);
  // The prompt is the first argument of stream_input but the last of resume_input. The session id
  // is absent from the line: a resumed session is named in the arguments instead.
  EXPECT_EQ(claude_code::resume_input("s-1", "exec-1", prompt), expected);
  EXPECT_EQ(codebuddy::stream_input(prompt, "exec-1"), expected);
  EXPECT_EQ(codebuddy::resume_input("s-1", "exec-1", prompt), expected);
  const std::string line = expected.substr(0, expected.size() - 1);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto parsed = json::parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["message"]["content"][0]["text"], prompt);
}

// Every line a real agent printed decodes; together they tell the turn.
TEST(ClaudeCodeRecorded, RealTurnsDecode) {
  struct Case {
    const char* file;
    std::vector<ProviderEvent> expected;
  };
  // Deltas stay separate events: `hello from t` and `he fake model` are two Outputs, not one
  // joined text. The tool's result appears under the name 工具 and not Bash; decode receives a
  // single line, and the name Bash came with the earlier call.
  const Case cases[] = {
      {"claude-code-2.1.346-stream-json-text-turn.jsonl",
       {Started{"6cb16ec1-2233-4317-a19d-a5c80764847b"}, Output{"hello from t"},
        Output{"he fake model"}, Usage{"claude-x", 11, 7, 0, 0, 0}, Completed{}}},
      {"claude-code-2.1.346-stream-json-tool-turn.jsonl",
       {Started{"5e5c30a4-ea53-4296-bb0d-89d5b3d67ed7"},
        ToolCall{"Bash",
                 R"({"command":"echo ok > proof.txt","description":"run the requested command"})",
                 std::nullopt},
        ToolResult{"工具", "(Bash completed with no output)"}, Output{"hello from t"},
        Output{"he fake model"}, Usage{"claude-x", 22, 14, 0, 0, 0}, Completed{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = recorded(c.file);
    ASSERT_FALSE(lines.empty());
    std::vector<ProviderEvent> all;
    for (const std::string& line : lines) {
      auto events = claude_code::decode(line);
      ASSERT_TRUE(events) << events.error().text() << "\n" << line;
      all.insert(all.end(), events->begin(), events->end());
    }
    EXPECT_EQ(all, c.expected) << adapter::describe(all);
  }
}

// After its result, Claude Code may print lines that report nothing; a line that reports
// something is output after the end.
TEST(ClaudeCodeRecorded, AfterTheResultOnlyLinesWithoutEventsAreTolerated) {
  const auto lines = recorded("claude-code-2.1.346-stream-json-text-turn.jsonl");
  ASSERT_GE(lines.size(), 2U);
  const std::string& status = lines[1];
  const std::string& result = lines.back();
  struct Case {
    const char* name;
    std::string after;
    std::optional<AdapterError> error;
  };
  // The line that fails keeps its own decode error here, even though the run has already ended,
  // while lines that decode to an event give terminal_output.
  const Case cases[] = {
      {"a status line", status, std::nullopt},
      {"an unknown line", R"({"type":"rate_limit_event"})", std::nullopt},
      {"a usage line", R"({"type":"usage","input_tokens":1})", AdapterError::terminal_output()},
      {"text", lines[4], AdapterError::terminal_output()},
      {"a line that fails", R"({"type":"error"})",
       AdapterError::invalid_output("事件缺少或无效 message")},
  };
  const adapter::LineDecoder decode = claude_code::decode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since the state remembers that the result was seen.
    adapter::ParseState state;
    auto parsed =
        state.parse(decode, adapter::ParseMode::kJsonLines, true, result + "\n" + c.after + "\n");
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->events.back(), ProviderEvent(Completed{}));
    }
  }
}

// Runs of the table's own records against the fake agent, which echoes the prompt it reads as a
// text delta.
class StreamJsonRunTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    // The base SetUp has to run first because it provides root_. The mode is then set by chmod,
    // since the mode a directory gets at creation depends on the umask.
    fs::create_directory(root_ / "ws");
    ::chmod((root_ / "ws").c_str(), 0755);
  }

  // Returns a reference to the provider table's entry, so the tests run with the executable name,
  // argument builders and decoder that the table holds. A kind missing from the table aborts, as
  // there is no record to refer to.
  static const adapter::SharedAdapter& table_record(ProviderKind kind) {
    for (const adapter::SharedAdapter& r : provider_records()) {
      if (r.kind == kind) return r;
    }
    std::abort();
  }

  // Installs the script as the record's executable and keeps its path in agent_, which argv and
  // the stdin check read. It must therefore run before them, and a second call points them at the
  // newly installed agent.
  adapter::Detection install(ProviderKind kind, const json::Json& steps) {
    const adapter::SharedAdapter& record = table_record(kind);
    agent_ = agents_.install(record.executable, json::Json{{"steps", steps}}.dump());
    return launch_fixture::detection(agent_, agents_.root(), kind);
  }

  sandbox::PreparedWorkspace workspace() const {
    return launch_fixture::workspace(root_, root_ / "ws", "exec-1");
  }

  static adapter::ProviderConfig config(std::string_view model) {
    return *adapter::ProviderConfig::create(model, std::nullopt);
  }

  // The agent is a separate process and writes its dump in its own time, so this waits until there
  // is content before parsing it. The first element is the program itself and is removed, which
  // leaves just the arguments to compare with kClaude. A dump that does not parse gives an empty
  // list, and the comparison fails.
  Args argv() const {
    EXPECT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(agent_).empty(); }));
    auto dump = json::parse(testing::FakeAgentDir::dump(agent_));
    if (!dump) return {};
    auto args = (*dump)["argv"].get<Args>();
    args.erase(args.begin());
    return args;
  }

  testing::FakeAgentDir agents_;
  fs::path agent_;
};

json::Json line_step(std::string_view line) { return {{"stdout", std::string(line) + "\n"}}; }

TEST_F(StreamJsonRunTest, ClaudeCodeStartsAndResumes) {
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","modelUsage":{"claude-x":{"inputTokens":11,"outputTokens":7}}})";
  // The dump comes first, so argv is recorded before the turn can end. The session id is printed
  // next, then the prompt is read and echoed, and the result closes the turn. An Output equal to
  // the prompt thus shows that the agent could parse the line it was sent.
  const json::Json steps = {{{"dump", true}},
                            line_step(R"({"type":"system","subtype":"init","session_id":"s-1"})"),
                            {{"stream_json_prompt", true}},
                            line_step(result)};
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kClaudeCode));
  const std::string prompt = "改一下 \"README\"\n然后测试";
  {
    SCOPED_TRACE("start");
    auto request = adapter::StartRequest::create(
        "exec-1", prompt, config("sonnet"), install(ProviderKind::kClaudeCode, steps), workspace());
    ASSERT_TRUE(request) << request.error().text();
    auto run = adapter.start(std::move(*request));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = launch_fixture::poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    EXPECT_EQ(*events, (std::vector<ProviderEvent>{Started{"s-1"}, Output{prompt},
                                                   Usage{"claude-x", 11, 7, 0, 0, 0}, Completed{}}))
        << adapter::describe(*events);
    EXPECT_EQ(argv(), plus(kClaude, {"--model", "sonnet"}));
    const std::string input = claude_code::stream_input(prompt, "exec-1");
    // stdin_lines gives lines without their newline, so the builder's closing newline is cut off
    // before comparing.
    EXPECT_EQ(testing::FakeAgentDir::stdin_lines(agent_), Args{input.substr(0, input.size() - 1)});
  }
  {
    SCOPED_TRACE("resume");
    auto request = adapter::ResumeRequest::create(
        "exec-1", "s-1", config("default"), install(ProviderKind::kClaudeCode, steps), workspace());
    ASSERT_TRUE(request) << request.error().text();
    auto run = adapter.resume(std::move(*request).with_resume_prompt("接着做"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = launch_fixture::poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    EXPECT_EQ(*events, (std::vector<ProviderEvent>{Started{"s-1"}, Output{"接着做"},
                                                   Usage{"claude-x", 11, 7, 0, 0, 0}, Completed{}}))
        << adapter::describe(*events);
    EXPECT_EQ(argv(), plus(kClaude, {"--resume", "s-1"}));
  }
}

TEST_F(StreamJsonRunTest, CodeBuddyFailedResultStillCompletes) {
  // The session id arrives on a status line, not an init line, and still gives Started. read_line
  // holds the answer back until the prompt has arrived. The result has is_error set and no
  // modelUsage, so the expected list ends in Completed with no Usage before it.
  const json::Json steps = {
      line_step(R"({"type":"system","subtype":"status","session_id":"cb-1"})"),
      {{"read_line", true}},
      line_step(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})"),
      line_step(R"({"type":"result","is_error":true,"api_error_status":429})")};
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCodeBuddy));
  auto request = adapter::StartRequest::create(
      "exec-1", "p", config("default"), install(ProviderKind::kCodeBuddy, steps), workspace());
  ASSERT_TRUE(request) << request.error().text();
  auto run = adapter.start(std::move(*request));
  ASSERT_TRUE(run) << run.error().text();
  const auto events = launch_fixture::poll_to_end(adapter, **run);
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(*events, (std::vector<ProviderEvent>{Started{"cb-1"}, Output{"hi"}, Completed{}}))
      << adapter::describe(*events);
}

}  // namespace
}  // namespace dravon::providers
