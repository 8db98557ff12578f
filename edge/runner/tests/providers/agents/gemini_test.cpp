/*
 * Checks how lines of Gemini output become provider events and which command lines start and
 * resume the agent. The table tests pair one raw line with the events or the error expected from
 * decode, and the recording test runs whole saved outputs through the same function. The argument
 * test calls start and resume directly, whose results leave the prompt out. The fixture test goes
 * through the adapter: each scope installs a scripted agent first, launches it, compares the
 * arguments it logged and then polls the run to its end.
 */
#include "providers/agents/gemini.hpp"

#include <gtest/gtest.h>

#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"

namespace dravon::providers::gemini {
namespace {

using namespace adapter::decoder_cases;

TEST(GeminiDecode, Lines) {
  // Compact JSON puts six characters, {"k":", in front of the repeated letter. The cut at 2000
  // characters therefore keeps 1994 of the 2100 letters, then the ellipsis, and the callId line
  // comes on top of that limit. The letter takes two bytes in UTF-8, so a cut by bytes would fail
  // here.
  const std::string long_parameters = json::Json{
      {"type", "tool_use"},
      {"tool_id", "t1"},
      {"parameters",
       {{"k", repeat("ü", 2100)}}}}.dump();
  // A string key that is present decides even when empty: session_id "" fails although sessionId
  // holds s1, but a numeric session_id is passed over and s1 is used. A confirmation id counts
  // when it is a non-negative integer; "7", -1 and 7.0 leave the approval without an id instead of
  // failing the line. In a result, the mere presence of error means failure, even when it is null
  // and the status says success.
  const std::vector<Case> cases{
      {"init", R"({"type":"init","session_id":"s1","model":"gemini-x"})", events({Started{"s1"}})},
      {"init with an empty session_id", R"({"type":"init","session_id":"","sessionId":"s1"})",
       invalid("Gemini init 缺少会话标识")},
      {"init with a numeric session_id", R"({"type":"init","session_id":1,"sessionId":"s1"})",
       events({Started{"s1"}})},
      {"init without a session", R"({"type":"init"})", invalid("Gemini init 缺少会话标识")},
      {"not JSON", "{", invalid("Gemini 事件不是有效 JSON")},
      {"no tag is removed", R"(stdout:{"type":"init","session_id":"s1"})",
       invalid("Gemini 事件不是有效 JSON")},
      {"no type", R"({"role":"assistant"})", invalid("Gemini 事件缺少 type")},
      {"message without role", R"({"type":"message","content":"hi"})", events({Output{"hi"}})},
      {"message with an empty role", R"({"type":"message","role":"","content":"hi"})",
       events({Output{"hi"}})},
      {"user message", R"({"type":"message","role":"user","content":"hi"})", nothing()},
      {"empty content", R"({"type":"message","role":"assistant","content":""})", nothing()},
      {"tool_use input is cut before the call id goes in front", long_parameters,
       events({ToolCall{"gemini-tool", "callId=t1\n{\"k\":\"" + repeat("ü", 1994) + "…",
                        std::nullopt}})},
      {"tool_use with an empty first name",
       R"({"type":"tool_use","tool_name":"","toolName":"x","parameters":null})",
       events({ToolCall{"gemini-tool", "null", std::nullopt}})},
      {"tool_result named by its id", R"({"type":"tool_result","tool_id":"t9"})",
       events({ToolResult{"t9", ""}})},
      {"tool_result output", R"({"type":"tool_result","tool_name":"ls","output":["a",1]})",
       events({ToolResult{"ls", R"(["a",1])"}})},
      {"confirmation with an id",
       R"({"type":"tool_confirmation","id":7,"action":"run","target":"rm -rf build"})",
       events({approval_event("run", "rm -rf build", 7)})},
      {"confirmation with a text id", R"({"type":"tool_confirmation","id":"7"})",
       events({approval_event("execute_tool", "gemini-tool", std::nullopt)})},
      {"confirmation with a negative id", R"({"type":"tool_confirmation","id":-1})",
       events({approval_event("execute_tool", "gemini-tool", std::nullopt)})},
      {"confirmation with a fractional id", R"({"type":"tool_confirmation","id":7.0})",
       events({approval_event("execute_tool", "gemini-tool", std::nullopt)})},
      {"error warning", R"({"type":"error","severity":"warning","message":"slow"})",
       events({Ignored{}})},
      {"fatal error", R"({"type":"error","severity":"fatal","message":"quota"})",
       events({Failed{"gemini_error", "quota"}})},
      {"fatal error without message", R"({"type":"error","severity":"fatal"})",
       events({Failed{"gemini_error", "Gemini 执行失败"}})},
      {"result", R"({"type":"result","status":"success","model":"g","stats":{"input_tokens":10}})",
       events({Usage{"g", 10, 0, 0, 0, 0}, Completed{}})},
      {"result with a null error", R"({"type":"result","status":"success","error":null})",
       events({Failed{"gemini_error", "Gemini 执行失败"}})},
      {"error object's empty message wins",
       R"({"type":"result","error":{"message":""},"message":"m"})",
       events({Failed{"gemini_error", ""}})},
      {"error that is not an object", R"({"type":"result","error":"x","message":"m"})",
       events({Failed{"gemini_error", "m"}})},
      {"status error", R"({"type":"result","status":"error","message":""})",
       events({Failed{"gemini_error", "Gemini 执行失败"}})},
      {"unknown type", R"({"type":"thought"})", events({Ignored{}})},
  };
  expect_decoded(decode, cases);
}

TEST(GeminiDecode, CountersPassOverWhatIsNotACount) {
  // A stats key, once present, is the sole source of counters: inputTokens 2 inside it beats
  // input_tokens 5 beside it, and an array there gives zeros without falling back. Within one
  // source a bad value is skipped in favour of the next spelling, so -1 under input_tokens yields
  // the 4 under inputTokens. With "1" and 2.5 no valid cache read is left and it counts 0. The
  // numbers in Usage are input, output, cache read, cache write and cost.
  const std::vector<Case> cases{
      {"stats first",
       R"({"type":"usage","input_tokens":5,"stats":{"inputTokens":2,"output_tokens":3}})",
       events({Usage{std::nullopt, 2, 3, 0, 0, 0}})},
      {"stats that is not an object gives zeros",
       R"({"type":"usage","stats":[1],"input_tokens":5})", events({Usage{}})},
      {"invalid counters are passed over",
       R"({"type":"usage","input_tokens":-1,"inputTokens":4,"cached_input_tokens":"1","cacheReadTokens":2.5,"cache_creation_input_tokens":6})",
       events({Usage{std::nullopt, 4, 0, 0, 6, 0}})},
      {"an empty first model gives none", R"({"type":"usage","model":"","model_id":"x"})",
       events({Usage{}})},
      {"model_id after a non-string model", R"({"type":"usage","model":1,"model_id":"x"})",
       events({Usage{"x"}})},
  };
  expect_decoded(decode, cases);
}

TEST(GeminiDecode, RecordedOutput) {
  struct Recording {
    const char* file;
    std::vector<ProviderEvent> expected;
  };
  // Names the tool result as well as prefixing the call's input, because a tool_result without a
  // tool name is reported under its id.
  const std::string call_id = "run_shell_command__run_shell_command_1797083292377_0";
  const std::vector<Recording> recordings{
      {"gemini/gemini-cli-0.61-stream-json-start-text.jsonl",
       {Started{"ff9e24fa-6bbf-4277-a89f-f70d5f494ad9"}, Output{"hello from t"},
        Output{"he fake model"}, Usage{std::nullopt, 11, 7, 0, 0, 0}, Completed{}}},
      {"gemini/gemini-cli-0.61-stream-json-start-tool-policy-allow.jsonl",
       {Started{"a6ab8cb2-ab9b-47c9-8ede-dc5a3185ef99"},
        ToolCall{"run_shell_command",
                 "callId=" + call_id +
                     "\n{\"command\":\"echo ok > proof.txt\",\"description\":\"run the requested "
                     "command\"}",
                 std::nullopt},
        ToolResult{call_id, ""}, Output{"<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n"},
        Output{"已完成：proof 已写入\nDRAVON_RESULT: SUCCEEDED"},
        Usage{std::nullopt, 22, 14, 0, 0, 0}, Completed{}}},
      {"gemini/gemini-cli-0.61-stream-json-error-http400.jsonl",
       {Started{"8391be8d-098d-48d3-87f1-e1ffe45cc33c"},
        Failed{
            "gemini_error",
            R"([API Error: {"error":{"code":400,"message":"fake failure 400","status":"INVALID_ARGUMENT"}}])"}}},
  };
  for (const Recording& recording : recordings) {
    // expect_events reports from inside a shared helper, so the trace is what tells which
    // recording failed.
    SCOPED_TRACE(recording.file);
    expect_events(decode_recording(decode, recording.file), recording.expected);
  }
}

TEST(GeminiArguments, ApprovalModeAlwaysModelUnlessDefault) {
  const std::vector<std::string> base{"--approval-mode", "default", "--output-format",
                                      "stream-json"};
  // The model name "default" adds no flag, and the second argument does not show up in the command
  // line.
  EXPECT_EQ(start("default", "e"), base);
  std::vector<std::string> expected = base;
  expected.insert(expected.end(), {"--model", "gemini-x", "--resume", "s1"});
  EXPECT_EQ(resume("gemini-x", "s1"), expected);
}

// Adds nothing to its base; TEST_F takes the suite name from the class, so this gives the Gemini
// runs their own.
class GeminiRun : public adapter::agent_run::AgentRunTest {};

TEST_F(GeminiRun, CommandLinesEndWithThePromptAfterItsFlag) {
  const std::vector<std::string> base{"--approval-mode", "default", "--output-format",
                                      "stream-json"};
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kGemini));
  {
    SCOPED_TRACE("start");
    install(ProviderKind::kGemini, json::Json::parse(R"([{"dump":true}])"));
    auto run = adapter.start(start_request(ProviderKind::kGemini, " spaced prompt ", "g-2"));
    // Must stop the test here, since dereferencing an expected that holds an error is undefined
    // and the run is dereferenced below.
    ASSERT_TRUE(run) << run.error().text();
    std::vector<std::string> expected = base;
    // The spaces around the prompt must survive, which shows that it reaches the agent as one
    // untouched argument.
    expected.insert(expected.end(), {"--model", "g-2", "-p", " spaced prompt "});
    EXPECT_EQ(agent_arguments(), expected);
    // The first run is polled to its end before the next scope installs another script and
    // launches again.
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
  {
    SCOPED_TRACE("resume");
    install(ProviderKind::kGemini, json::Json::parse(R"([{"dump":true}])"));
    auto run = adapter.resume(resume_request(ProviderKind::kGemini, "s-9", "again", "default"));
    ASSERT_TRUE(run) << run.error().text();
    std::vector<std::string> expected = base;
    // With the model "default" there is no --model pair, so --resume directly follows the base
    // arguments, and the prompt still comes last behind -p.
    expected.insert(expected.end(), {"--resume", "s-9", "-p", "again"});
    EXPECT_EQ(agent_arguments(), expected);
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
}

}  // namespace
}  // namespace dravon::providers::gemini
