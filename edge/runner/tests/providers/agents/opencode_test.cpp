/*
 * Checks how OpenCode output lines become provider events and how the agent is launched, fed and
 * judged at its end. The tables and recordings exercise decode alone, which yields no Completed
 * event for any of them. The fixture tests run a scripted agent through the adapter and show where
 * the end comes from: the exit status, which adds Completed or Failed after the decoded events.
 * The prompt travels on standard input here, so the argument checks and the stdin checks belong
 * together.
 */
#include "providers/agents/opencode.hpp"

#include <gtest/gtest.h>

#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"

namespace dravon::providers::opencode {
namespace {

using namespace adapter::decoder_cases;
using json::Json;

// Wraps a part in the envelope the agent prints, so the table can spell out just the fields a case
// is about. Each call gives one line without a line break.
std::string tool_use(const Json& part) { return Json{{"type", "tool_use"}, {"part", part}}.dump(); }

TEST(OpenCodeDecode, Lines) {
  // One tool_use line gives a ToolCall, and a ToolResult as well if its status is completed in any
  // letter case; a running tool that already has output gives just the call. Long input is cut to
  // 4000 characters with no ellipsis, so 4001 and 4000 characters decode alike. Tool names and
  // error messages are not cut: 1025 characters in either one is refused. The type may also be
  // found inside part when the top level has none.
  const std::vector<Case> cases{
      {"text inside part", R"({"type":"text","part":{"type":"text","text":"hi"}})",
       events({Output{"hi"}})},
      {"text missing", R"({"type":"text","part":{"text":""}})", invalid("事件缺少或无效 text")},
      {"not JSON", "abc", std::unexpected(adapter::json_required("abc", "type").error())},
      {"no type", R"({"text":"x"})", invalid("事件缺少或无效 type")},
      {"a nested type counts", R"({"part":{"type":"text","text":"x"}})", events({Output{"x"}})},
      {"a numeric type", R"({"type":5})", events({Ignored{}})},
      {"completed in any letter case",
       tool_use({{"tool", "bash"},
                 {"state", {{"status", "ComPleted"}, {"input", {{"c", 1}}}, {"output", "ok"}}}}),
       events({ToolCall{"bash", R"({"c":1})", std::nullopt}, ToolResult{"bash", "ok"}})},
      {"still running",
       tool_use({{"tool", "bash"}, {"state", {{"status", "running"}, {"output", "ok"}}}}),
       events({ToolCall{"bash", "已调用工具", std::nullopt}})},
      {"no status", tool_use({{"name", "grep"}, {"input", "q"}}),
       events({ToolCall{"grep", "q", std::nullopt}})},
      {"top level without part",
       R"({"type":"tool_use","name":"grep","parameters":{"q":1},"output":"o","state":{"status":"COMPLETED"}})",
       events({ToolCall{"grep", R"({"q":1})", std::nullopt}, ToolResult{"grep", "o"}})},
      {"a present null input, content as output",
       tool_use({{"tool", ""}, {"input", nullptr}, {"content", "c"}, {"status", "completed"}}),
       events({ToolCall{"tool", "null", std::nullopt}, ToolResult{"tool", "c"}})},
      {"completed without output", tool_use({{"tool", "t"}, {"state", {{"status", "completed"}}}}),
       events({ToolCall{"t", "已调用工具", std::nullopt}, ToolResult{"t", "工具执行完成"}})},
      {"input cut at 4000 characters without a marker",
       tool_use({{"tool", "w"}, {"state", {{"input", repeat("字", 4001)}}}}),
       events({ToolCall{"w", repeat("字", 4000), std::nullopt}})},
      {"input of 4000 characters is whole",
       tool_use({{"tool", "w"}, {"state", {{"input", repeat("字", 4000)}}}}),
       events({ToolCall{"w", repeat("字", 4000), std::nullopt}})},
      {"tool name over the bound", tool_use({{"tool", repeat("n", 1025)}}),
       invalid("tool 超过元数据长度限制")},
      {"tool_result null output", R"({"type":"tool_result","part":{"tool":"x","output":null}})",
       events({ToolResult{"x", "null"}})},
      {"tool_result without output", R"({"type":"tool_result"})",
       events({ToolResult{"tool", "工具执行完成"}})},
      {"step_start", R"({"type":"step_start","sessionID":"ses_1"})", events({Started{"ses_1"}})},
      {"step_start without session", R"({"type":"step_start"})",
       invalid("事件缺少或无效 sessionID")},
      {"error", R"({"type":"error","error":{"data":{"message":"down"}}})",
       events({Failed{"opencode_error", "down"}})},
      {"error without message", R"({"type":"error"})", invalid("事件缺少或无效 message")},
      {"error message over the bound",
       Json{{"type", "error"}, {"message", repeat("m", 1025)}}.dump(),
       invalid("message 超过元数据长度限制")},
      {"other", R"({"type":"session.idle"})", events({Ignored{}})},
  };
  expect_decoded(decode, cases);
}

// Unlike the tool texts above, a bad counter fails the whole line, and the message names the key
// that held it. The fields are checked in order: a bad root input_tokens is reported before a bad
// output, and a bad cache write before a bad cost.
TEST(OpenCodeDecode, StepFinishCounters) {
  // Counters come from the tokens object first and from the root if that object lacks the field:
  // inputTokens 1 beats the root's 4, but an empty object lets the 4 through. The first spelling
  // present decides, so output 1.5 fails although outputTokens 2 follows. The root is validated
  // even when its value is not needed. The nested cache object is used when no flat cache key
  // exists: cacheRead 2 wins over cache.read 9. A number such as 1e3 is refused because it parses
  // as floating point, not as an integer.
  const std::vector<Case> cases{
      {"the published agent's cache object",
       R"({"type":"step_finish","part":{"tokens":{"total":18,"input":11,"output":7,"reasoning":0,"cache":{"write":3,"read":5}},"cost":0}})",
       events({Usage{std::nullopt, 11, 7, 5, 3, 0}})},
      {"a listed key wins over the cache object",
       R"({"type":"step_finish","tokens":{"cacheRead":2,"cache_creation_input_tokens":1,"cache":{"read":9,"write":4}}})",
       events({Usage{std::nullopt, 0, 0, 2, 1, 0}})},
      {"a bad cache read", R"({"type":"step_finish","tokens":{"cache":{"read":-5}}})",
       invalid("OpenCode 用量字段 cache.read 必须是非负整数")},
      {"a bad cache write", R"({"type":"step_finish","tokens":{"cache":{"read":1,"write":"2"}}})",
       invalid("OpenCode 用量字段 cache.write 必须是非负整数")},
      {"a cache that is not an object", R"({"type":"step_finish","tokens":{"cache":7}})",
       events({Usage{}})},
      {"counters at the top level", R"({"type":"step_finish","input":1,"cost_micros":5})",
       events({Usage{std::nullopt, 1, 0, 0, 0, 5}})},
      {"no counters", R"({"type":"step_finish"})", events({Usage{}})},
      {"root keys stand in",
       R"({"type":"step_finish","tokens":{},"input_tokens":4,"output_tokens":6,"cost_micros":8})",
       events({Usage{std::nullopt, 4, 6, 0, 0, 8}})},
      {"the counter object wins over the root",
       R"({"type":"step_finish","tokens":{"inputTokens":1},"input_tokens":4})",
       events({Usage{std::nullopt, 1, 0, 0, 0, 0}})},
      {"the model is the root's",
       R"({"type":"step_finish","model":"m","part":{"model":"p","tokens":{"input":1}}})",
       events({Usage{"m", 1, 0, 0, 0, 0}})},
      {"an empty model", R"({"type":"step_finish","model":""})", events({Usage{""}})},
      {"a model that is not a string", R"({"type":"step_finish","model":5})", events({Usage{}})},
      {"negative input", R"({"type":"step_finish","part":{"tokens":{"input":-1}}})",
       invalid("OpenCode 用量字段 input 必须是非负整数")},
      {"the root is checked even with a count",
       R"({"type":"step_finish","part":{"tokens":{"input":3}},"input_tokens":"x"})",
       invalid("OpenCode 用量字段 input_tokens 必须是非负整数")},
      {"input is checked before output",
       R"({"type":"step_finish","tokens":{"output":-1},"input_tokens":"x"})",
       invalid("OpenCode 用量字段 input_tokens 必须是非负整数")},
      {"the first present key decides",
       R"({"type":"step_finish","tokens":{"output":1.5,"outputTokens":2}})",
       invalid("OpenCode 用量字段 output 必须是非负整数")},
      {"cost", R"({"type":"step_finish","tokens":{"costMicros":1e3}})",
       invalid("OpenCode 用量字段 costMicros 必须是非负整数")},
      {"cache write before cost",
       R"({"type":"step_finish","tokens":{"cacheWriteTokens":-1,"costMicros":-1}})",
       invalid("OpenCode 用量字段 cacheWriteTokens 必须是非负整数")},
  };
  expect_decoded(decode, cases);
}

TEST(OpenCodeDecode, RecordedOutput) {
  struct Recording {
    const char* file;
    std::vector<ProviderEvent> expected;
  };
  // Each step_start line yields a Started, so the tool recording with its two steps expects this
  // same id twice.
  const std::string session = "ses_d9584d7feffeqAbv0ibTk91INr";
  const std::string answer =
      "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已完成：proof 已写入\nDRAVON_RESULT: SUCCEEDED";
  // Shared by the recordings because each finished step is expected to report the same counts: 11
  // in, 7 out and nothing cached.
  const Usage usage{std::nullopt, 11, 7, 0, 0, 0};
  const std::vector<Recording> recordings{
      {"opencode/opencode-1.19.5-run-json-start-tool.jsonl",
       {Started{session},
        ToolCall{"bash",
                 R"({"command":"echo ok > proof.txt","description":"run the requested command"})",
                 std::nullopt},
        ToolResult{"bash", "(no output)"}, usage, Started{session}, Output{answer}, usage}},
      {"opencode/opencode-1.19.5-run-json-resume.jsonl", {Started{session}, Output{answer}, usage}},
      {"opencode/opencode-1.19.5-run-json-error-model-unreachable.jsonl",
       {Failed{"opencode_error",
               "Cannot connect to API: ECONNREFUSED: Unable to connect. Is the computer able to "
               "access the url?"}}},
  };
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.file);
    expect_events(decode_recording(decode, recording.file), recording.expected);
  }
}

// An empty subclass, so that these runs form a suite of their own in the test output.
class OpenCodeRun : public adapter::agent_run::AgentRunTest {};

TEST_F(OpenCodeRun, ThePromptIsStandardInputAsItIs) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kOpenCode));
  {
    SCOPED_TRACE("start");
    // The script saves standard input and logs the arguments but prints no events, so what the run
    // reports later comes from its exit alone.
    install(ProviderKind::kOpenCode, Json::parse(R"([{"save_stdin":true},{"dump":true}])"));
    auto run = adapter.start(start_request(ProviderKind::kOpenCode, "做\n", "default"));
    ASSERT_TRUE(run) << run.error().text();
    // The prompt must be absent from the arguments, and the model "default" adds no flag.
    EXPECT_EQ(agent_arguments(), (std::vector<std::string>{"run", "--format", "json"}));
    // The prompt's own trailing newline is kept and nothing is added; the resume below checks that
    // a prompt without one does not gain it.
    EXPECT_EQ(agent_stdin(), "做\n");
    // The agent printed nothing, so this single Completed stems from its successful exit.
    expect_events(poll_to_end(adapter, **run), std::vector<ProviderEvent>{Completed{}});
  }
  {
    SCOPED_TRACE("resume");
    install(ProviderKind::kOpenCode, Json::parse(R"([{"save_stdin":true},{"dump":true}])"));
    auto run =
        adapter.resume(resume_request(ProviderKind::kOpenCode, "ses_1", "more", "fake/fake-model"));
    ASSERT_TRUE(run) << run.error().text();
    // A named model is passed whole, slash included, and comes before the session.
    EXPECT_EQ(agent_arguments(),
              (std::vector<std::string>{"run", "--format", "json", "--model", "fake/fake-model",
                                        "--session", "ses_1"}));
    EXPECT_EQ(agent_stdin(), "more");
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
}

TEST_F(OpenCodeRun, TheExitStatusEndsTheRun) {
  // Two complete lines, each closed by a newline, as the agent's output is one JSON object per
  // line. The input is a plain string, so it is expected as ls without JSON quotes.
  const std::string output =
      tool_use({{"tool", "bash"},
                {"state", {{"status", "completed"}, {"input", "ls"}, {"output", "a"}}}}) +
      "\n" +
      R"({"type":"step_finish","part":{"tokens":{"input":11,"output":7,"cache":{"read":2,"write":1}}}})" +
      "\n";
  const std::vector<ProviderEvent> common{ToolCall{"bash", "ls", std::nullopt},
                                          ToolResult{"bash", "a"},
                                          Usage{std::nullopt, 11, 7, 2, 1, 0}};
  // Both passes print the same output and the same error text, so the exit status is the one thing
  // that can change the last event.
  for (const int status : {0, 1}) {
    SCOPED_TRACE(status);
    // The text on standard error is there for status 0 too, which shows that it does not turn a
    // successful exit into a failure.
    install(ProviderKind::kOpenCode, Json::array({{{"save_stdin", true}},
                                                  {{"stdout", output}},
                                                  {{"stderr", "model down"}},
                                                  {{"exit", status}}}));
    const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kOpenCode));
    auto run = adapter.start(start_request(ProviderKind::kOpenCode, "go"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    // Needed before the list is dereferenced below; a polling error ends the test with its text.
    ASSERT_TRUE(events) << events.error().text();
    std::vector<ProviderEvent> expected = common;
    if (status == 0) {
      expected.emplace_back(Completed{});
    } else {
      // The exit status becomes part of the code. The message is computed from the same status and
      // error text that the script uses, so a change of wording in classify_error does not break
      // this test.
      expected.emplace_back(
          Failed{"provider_exit_1", adapter::classify_error(1, "model down").text});
    }
    expect_events(*events, expected);
  }
}

}  // namespace
}  // namespace dravon::providers::opencode
