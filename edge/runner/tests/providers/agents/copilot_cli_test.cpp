/*
 * Checks how Copilot CLI output lines become provider events and how the agent is started, resumed
 * and fed its prompt. The table tests pass single JSON lines to the decoder and compare events or
 * the exact error. The argument test looks at the command line alone, and the fixture tests drive
 * a scripted agent through the shared adapter: install a script, start or resume, then poll until
 * the run ends. The last of them replays recorded sessions, so decoding, exit handling and
 * standard error are checked together.
 */
#include "providers/agents/copilot_cli.hpp"

#include <gtest/gtest.h>

#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"
#include "testing/agent_fixtures.hpp"

namespace dravon::providers::copilot_cli {
namespace {

using namespace adapter::decoder_cases;
using json::Json;

// Nests the fields under "data". Cases that need a field beside "type" spell the line out instead,
// because for some events the place of a field changes the outcome.
std::string line(std::string_view type, const Json& data) {
  return Json{{"type", type}, {"data", data}}.dump();
}

// Field lookup differs by kind. For texts an empty string counts as missing, so an empty sessionId
// falls through to session_id. For counters and exit codes the first spelling present decides,
// even when it is unusable: outputTokens 0 hides output_tokens -1, and a textual exitCode is an
// error despite a good exit_code. An id on the permission line likewise beats the one in data, so
// "p" there gives an approval without an id although data holds 5.
TEST(CopilotCliDecode, Lines) {
  // Tool texts are cut by characters and error texts by bytes. The compact result starts with six
  // characters, {"a":", so 3994 more reach 4000, and key "z" is lost since names are sorted. "错"
  // takes three bytes, so 341 of them make 1023 and one more would pass 1024. One tool name of
  // 1025 characters fails the whole line, including its usable content. The exit code must be an
  // integer on the line itself: 1.0 is refused, and so is 9223372036854775808, one past the signed
  // 64-bit maximum.
  const std::vector<Case> cases{
      {"not JSON", "session.start", invalid("Copilot 输出不是有效 JSON")},
      {"no type", R"({"data":{}})", invalid("Copilot 事件缺少字段 type")},
      {"empty type", R"({"type":""})", invalid("Copilot 事件缺少字段 type")},
      {"session start", line("session.start", {{"sessionId", "s1"}}), events({Started{"s1"}})},
      {"empty strings are passed over",
       line("session.start", {{"sessionId", ""}, {"session_id", "s2"}}), events({Started{"s2"}})},
      {"no session id", line("session.start", Json::object()),
       invalid("Copilot 事件缺少字段 sessionId/session_id")},
      {"data that is a text: the line is the data",
       R"({"type":"session.start","data":"x","sessionId":"s3"})", events({Started{"s3"}})},
      {"data that is an array: the line is the data",
       R"({"type":"session.start","data":[1],"session_id":"s4"})", events({Started{"s4"}})},
      {"session end", R"({"type":"session.end"})", events({Completed{}})},
      {"delta", line("assistant.message_delta", {{"deltaContent", "he"}}), events({Output{"he"}})},
      {"delta in content",
       line("assistant.message_delta", {{"deltaContent", ""}, {"content", "c"}}),
       events({Output{"c"}})},
      {"delta missing", line("assistant.message_delta", Json::object()),
       invalid("Copilot 事件缺少字段 deltaContent/delta_content/content")},
      {"message content inside data is not output",
       line("assistant.message", {{"content", "x"}, {"outputTokens", 0}}), events({Ignored{}})},
      {"flat message content is output", R"({"type":"assistant.message","content":"x"})",
       events({Output{"x"}})},
      {"output tokens", line("assistant.message", {{"outputTokens", 12}, {"model", "gpt-5"}}),
       events({Usage{"gpt-5", 0, 12, 0, 0, 0}})},
      {"output tokens without a model",
       line("assistant.message", {{"output_tokens", 3}, {"model", ""}}),
       events({Usage{std::nullopt, 0, 3, 0, 0, 0}})},
      {"negative output tokens",
       line("assistant.message", {{"content", "x"}, {"outputTokens", -1}, {"output_tokens", 2}}),
       invalid("Copilot 用量字段 outputTokens 必须是非负整数")},
      {"fractional output tokens",
       R"({"type":"assistant.message","content":"x","outputTokens":1.5})",
       invalid("Copilot 用量字段 outputTokens 必须是非负整数")},
      {"textual output_tokens", line("assistant.message", {{"output_tokens", "3"}}),
       invalid("Copilot 用量字段 output_tokens 必须是非负整数")},
      {"a present outputTokens decides",
       line("assistant.message", {{"outputTokens", 0}, {"output_tokens", -1}}),
       events({Ignored{}})},
      {"tool requests",
       line("assistant.message",
            {{"toolRequests",
              {{{"name", "bash"}, {"arguments", {{"cmd", "ls"}}}, {"intentionSummary", "list"}},
               {{"intentionSummary", "look"}},
               {{"name", ""}, {"arguments", "raw"}},
               Json::object()}}}),
       events({ToolCall{"bash", "list\n{\"cmd\":\"ls\"}", std::nullopt},
               ToolCall{"copilot_tool", "look", std::nullopt},
               ToolCall{"copilot_tool", "raw", std::nullopt},
               ToolCall{"copilot_tool", "已调用工具", std::nullopt}})},
      {"arguments cut at 4000 characters without a marker",
       line("assistant.message",
            {{"toolRequests", {{{"name", "w"}, {"arguments", repeat("名", 4001)}}}}}),
       events({ToolCall{"w", repeat("名", 4000), std::nullopt}})},
      {"arguments of 4000 characters are whole",
       line("assistant.message",
            {{"toolRequests", {{{"name", "w"}, {"arguments", repeat("名", 4000)}}}}}),
       events({ToolCall{"w", repeat("名", 4000), std::nullopt}})},
      {"a bad tool request drops the line",
       Json{{"type", "assistant.message"},
            {"content", "x"},
            {"toolRequests", {{{"name", repeat("n", 1025)}}}}}
           .dump(),
       invalid("tool 超过元数据长度限制")},
      {"tool failed with a message",
       line("tool.execution_complete",
            {{"name", "bash"}, {"success", false}, {"error", {{"message", "boom"}}}}),
       events({ToolResult{"bash", "工具执行失败：boom"}})},
      {"tool failed without a message",
       line("tool.execution_complete",
            {{"tool", "bash"}, {"success", false}, {"result", {{"content", "ok"}}}}),
       events({ToolResult{"bash", "工具执行失败"}})},
      {"tool result content",
       line("tool.execution_complete", {{"success", true}, {"result", {{"content", "ok"}}}}),
       events({ToolResult{"copilot_tool", "ok"}})},
      {"tool result detailed content",
       line("tool.execution_complete", {{"result", {{"content", ""}, {"detailedContent", "d"}}}}),
       events({ToolResult{"copilot_tool", "d"}})},
      {"tool result without texts is compact JSON",
       line("tool.execution_complete",
            {{"success", "yes"}, {"result", {{"z", 1}, {"a", repeat("é", 4100)}}}}),
       events({ToolResult{"copilot_tool", "{\"a\":\"" + repeat("é", 3994)}})},
      {"tool result null", line("tool.execution_complete", {{"result", nullptr}}),
       events({ToolResult{"copilot_tool", "null"}})},
      {"tool without result", line("tool.execution_complete", Json::object()),
       events({ToolResult{"copilot_tool", "工具执行完成"}})},
      {"permission with the data's id",
       line("permission.requested", {{"action", "shell"}, {"target", "ls"}, {"id", 5}}),
       events({approval_event("shell", "ls", 5)})},
      {"the line's own id decides",
       R"({"type":"permission.requested","id":"p","data":{"action":"shell","target":"ls","id":5}})",
       events({approval_event("shell", "ls", std::nullopt)})},
      {"the line's id",
       R"({"type":"permission.requested","id":0,"data":{"action":"a","target":"t"}})",
       events({approval_event("a", "t", 0)})},
      {"missing action first", line("permission.requested", {{"target", ""}}),
       invalid("Copilot 事件缺少字段 action")},
      {"missing target", line("permission.requested", {{"action", "a"}}),
       invalid("Copilot 事件缺少字段 target")},
      {"error", line("error", {{"message", "bad"}}), events({Failed{"copilot_error", "bad"}})},
      {"error without message", line("error", {{"message", ""}}),
       invalid("Copilot 事件缺少字段 message")},
      {"result 0", R"({"type":"result","exitCode":0})", events({Completed{}})},
      // Today's agent names its session only here.
      {"result with the session", R"({"type":"result","sessionId":"cs-9","exitCode":0})",
       events({Started{"cs-9"}, Completed{}})},
      {"failed result with the session", R"({"type":"result","sessionId":"cs-9","exitCode":1})",
       events({Started{"cs-9"}, Failed{"copilot_exit", "Copilot 执行退出码 1"}})},
      {"result with an empty session", R"({"type":"result","sessionId":"","exitCode":0})",
       events({Completed{}})},
      {"an error over 1024 bytes is cut to them", line("error", {{"message", repeat("错", 400)}}),
       events({Failed{"copilot_error", repeat("错", 341)}})},
      {"result 2", R"({"type":"result","exitCode":2})",
       events({Failed{"copilot_exit", "Copilot 执行退出码 2"}})},
      {"result -1", R"({"type":"result","exit_code":-1})",
       events({Failed{"copilot_exit", "Copilot 执行退出码 -1"}})},
      {"a text exitCode decides", R"({"type":"result","exitCode":"0","exit_code":0})",
       invalid("Copilot result 缺少 exitCode")},
      {"fractional exit code", R"({"type":"result","exitCode":1.0})",
       invalid("Copilot result 缺少 exitCode")},
      {"exit code beyond 64 bits", R"({"type":"result","exitCode":9223372036854775808})",
       invalid("Copilot result 缺少 exitCode")},
      {"exit code only in data", line("result", {{"exitCode", 0}}),
       invalid("Copilot result 缺少 exitCode")},
      {"session error is not a failure", line("session.error", {{"message", "x"}}),
       events({Ignored{}})},
      {"reasoning", line("assistant.reasoning_delta", {{"deltaContent", "x"}}),
       events({Ignored{}})},
  };
  expect_decoded(decode, cases);
}

TEST(CopilotCliDecode, UsageLinesGoToTheFrameworksUsageReader) {
  // These errors lack the "Copilot" prefix the decoder's own messages carry, which shows that the
  // shared reader made them. It trims the model name, reports absent counters as 0, and tells a
  // wrong type apart from a negative number.
  const std::vector<Case> cases{
      {"nested counters",
       line("usage", {{"model", " m "}, {"inputTokens", 5}, {"cacheReadTokens", 2}}),
       events({Usage{"m", 5, 0, 2, 0, 0}})},
      {"a text counter", line("usage", {{"inputTokens", "5"}}),
       invalid("用量字段 inputTokens 类型无效")},
      {"a negative counter", line("usage", {{"outputTokens", -1}}),
       invalid("用量字段 outputTokens 必须是非负整数")},
  };
  expect_decoded(decode, cases);
}

TEST(CopilotCliArguments, NeverThePrompt) {
  // The model name "default" means no --model flag at all. The match is exact: "default " with its
  // trailing space counts as a real model name and is passed on unchanged. Neither call takes a
  // prompt, so none can end up among the arguments.
  EXPECT_EQ(start("default", "e"),
            (std::vector<std::string>{"--output-format", "json", "--no-ask-user"}));
  EXPECT_EQ(resume("default ", "s1"),
            (std::vector<std::string>{"--output-format", "json", "--no-ask-user", "--model",
                                      "default ", "--resume", "s1"}));
}

// Adds nothing to the base fixture; the separate name gives these tests their own suite.
class CopilotCliRun : public adapter::agent_run::AgentRunTest {};

TEST_F(CopilotCliRun, ThePromptIsStandardInputAsItIs) {
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCopilotCli));
  // Holds multi-byte text, a line break, quotes and a backslash, so any escaping, quoting or
  // trimming on the way to the agent would show in the comparison.
  const std::string prompt = "第一行\n\"two\" \\";
  {
    SCOPED_TRACE("start");
    install(ProviderKind::kCopilotCli, Json::parse(R"([{"save_stdin":true},{"dump":true}])"));
    auto run = adapter.start(start_request(ProviderKind::kCopilotCli, prompt, "c-1"));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(agent_arguments(), (std::vector<std::string>{"--output-format", "json",
                                                           "--no-ask-user", "--model", "c-1"}));
    EXPECT_EQ(agent_stdin(), prompt);
    // Drains the first run to its end before the next block installs its own script.
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
  {
    SCOPED_TRACE("resume");
    install(ProviderKind::kCopilotCli, Json::parse(R"([{"save_stdin":true},{"dump":true}])"));
    // The request has no prompt, so the adapter must supply kDefaultResumePrompt. The model
    // "default" again leaves out --model.
    auto run =
        adapter.resume(resume_request(ProviderKind::kCopilotCli, "s1", std::nullopt, "default"));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(agent_arguments(), (std::vector<std::string>{"--output-format", "json",
                                                           "--no-ask-user", "--resume", "s1"}));
    EXPECT_EQ(agent_stdin(), adapter::kDefaultResumePrompt);
    EXPECT_TRUE(poll_to_end(adapter, **run));
  }
}

TEST_F(CopilotCliRun, APermissionCannotBeAnsweredOnceStandardInputIsClosed) {
  // Path of a file that does not exist yet. The agent waits for it, which keeps the run open while
  // the approval is answered. The prompt below is also "go" but has nothing to do with this file.
  const std::filesystem::path go = root_ / "go";
  // Order matters: the agent deals with its standard input first, then prints the session and the
  // permission request together, and holds back the result until the file appears. Without the
  // wait the run could finish before the answer is tried.
  const Json steps = {{{"save_stdin", true}},
                      {{"stdout", line("session.start", {{"sessionId", "cs-1"}}) + "\n" +
                                      line("permission.requested",
                                           {{"action", "shell"}, {"target", "ls"}, {"id", 4}}) +
                                      "\n"}},
                      {{"wait_for_file", go.string()}},
                      {{"stdout", R"({"type":"result","exitCode":0})"
                                  "\n"}}};
  install(ProviderKind::kCopilotCli, steps);
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCopilotCli));
  auto run = adapter.start(start_request(ProviderKind::kCopilotCli, "go"));
  ASSERT_TRUE(run) << run.error().text();

  std::vector<ProviderEvent> seen;
  // One poll may bring none, one or both of the events, so they are gathered across polls. A
  // failed poll adds nothing and is simply tried again until the helper gives up.
  ASSERT_TRUE(testing::eventually([&] {
    auto events = adapter.poll(**run);
    if (events) seen.insert(seen.end(), events->begin(), events->end());
    return seen.size() >= 2;
  }));
  expect_events(seen,
                (std::vector<ProviderEvent>{Started{"cs-1"}, approval_event("shell", "ls", 4)}));
  // The id 4 is the one from the permission request, so the refusal comes from the closed standard
  // input and not from an unknown id.
  const auto answered = adapter.respond_approval(**run, 4, std::nullopt, true);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(),
            adapter::AdapterError::execution("provider stdin 不可用,无法回写审批响应"));

  // Releases the agent, which then prints its result line.
  testing::write_file(go, "");
  // Only Completed is left, as the earlier polls already handed over the first two events. The
  // refused answer has not ended or failed the run.
  const auto rest = poll_to_end(adapter, **run);
  ASSERT_TRUE(rest) << rest.error().text();
  expect_events(*rest, std::vector<ProviderEvent>{Completed{}});
  // Standard input held the prompt and nothing more, so no part of the answer reached the agent.
  EXPECT_EQ(agent_stdin(), "go");
}

// Copilot CLI as it is published today, replaying its recorded output.
TEST_F(CopilotCliRun, EachRecordingEndsAsTheAgentsTurnEnded) {
  // The decoder's failure prefix followed by the agent's own message.
  const std::string refused =
      "工具执行失败：Permission denied because no interactive user response was available. Retry "
      "in an interactive session so the user can approve it, or try an alternative that does not "
      "require this permission.";
  // The intention summary comes first, then a line break and the arguments as compact JSON with
  // names in ascending order.
  const std::string tool_input =
      "run the requested command\n"
      R"({"command":"echo ok > proof.txt","description":"run the requested command"})";
  // Shared by the first and the last recording: a resumed run reports the same session it was
  // asked to continue.
  const std::string text_session = "dd32598d-5fd2-416b-90bc-010ffec20999";
  struct Recording {
    const char* file;
    std::optional<std::string> resumed;  // the session a resume names
    std::string stderr_text;
    int exit_code;
    std::vector<ProviderEvent> expected;
  };
  // Started comes near the end because these runs name the session on the result line, just before
  // Completed or Failed. The refused tool does not fail the turn, which still ends in Completed.
  // In the failing run the message takes the "Error:" line from standard error, leaving out the
  // warning before it and the blank line after it. The tool result has the fallback name
  // copilot_tool although the call was bash.
  const Recording recordings[] = {
      {"copilot-1.0.102-start_text.jsonl",
       std::nullopt,
       "",
       0,
       {Output{"hello from t"}, Output{"he fake model"}, Started{text_session}, Completed{}}},
      // The agent refuses its own shell tool and asks nobody.
      {"copilot-1.0.102-start_tool.jsonl",
       std::nullopt,
       "",
       0,
       {ToolCall{"bash", tool_input, std::nullopt}, ToolResult{"copilot_tool", refused},
        Output{"hello from t"}, Output{"he fake model"},
        Started{"be9b3677-8aa8-46d2-bacf-ae4620160047"}, Completed{}}},
      // The model's error is on standard error only (the stand-in's text).
      {"copilot-1.0.102-error_http400.jsonl",
       std::nullopt,
       "Warning: retrying\nError: 400 fake failure 400\n\n",
       1,
       {Started{"f64933d4-8dd3-42b2-941f-b76e069ba574"},
        Failed{"copilot_exit", "Copilot 执行退出码 1：Error: 400 fake failure 400"}}},
      {"copilot-1.0.102-resume.jsonl",
       text_session,
       "",
       0,
       {Output{"resumed"}, Output{" answer"}, Started{text_session}, Completed{}}},
  };
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCopilotCli));
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file);
    // Standard error is written before the recorded output and the exit, so its text is there when
    // the failure message is put together.
    install(ProviderKind::kCopilotCli,
            Json::array(
                {{{"log_stdin", true}},
                 {{"stderr", r.stderr_text}},
                 {{"stdout_file",
                   dravon::testing::agent_fixture_path("copilot/" + std::string(r.file)).string()}},
                 {{"exit", r.exit_code}}}));
    auto run = r.resumed ? adapter.resume(resume_request(ProviderKind::kCopilotCli, *r.resumed,
                                                         "continue please", "default"))
                         : adapter.start(start_request(ProviderKind::kCopilotCli, "say hello"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    std::vector<ProviderEvent> reported;
    for (const ProviderEvent& event : *events) {
      // No usage is printed, and none is made up.
      EXPECT_FALSE(std::holds_alternative<Usage>(event));
      // Ignored events are left out so that the expected lists hold only what matters; the order
      // of the rest is still compared.
      if (!std::holds_alternative<Ignored>(event)) reported.push_back(event);
    }
    expect_events(reported, r.expected);
  }
}

}  // namespace
}  // namespace dravon::providers::copilot_cli
