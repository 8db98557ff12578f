/*
 * Checks how one line of ACP output becomes a list of provider events or an InvalidOutput error.
 * Most tests call decode_line through decoded, which expects events, or error_of, which expects a
 * failure and returns its message. Each call gets only the line and an error code standing for the
 * agent, so no session state passes from line to line. Recorded sessions cover whole exchanges,
 * tables cover single line shapes, and the helper readers are also called directly. The last two
 * tests feed corrupted, oversized and wrongly typed lines, where the decoder may refuse the input
 * but must not crash or throw.
 */
#include "providers/acp_trace.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "providers/acp_recorded_lines.hpp"
#include "providers/printers.hpp"

namespace dravon::providers::acp_trace {
namespace {

using adapter::Approval;
using adapter::Completed;
using adapter::Failed;
using adapter::Ignored;
using adapter::Output;
using adapter::Started;
using adapter::ToolCall;
using adapter::ToolResult;
using adapter::Usage;
using Events = std::vector<ProviderEvent>;
using json::Json;

// The error code does two jobs: it is copied into Failed events as their code, and it selects
// rules that hold for one agent only. The same line can therefore decode differently under each of
// these constants.
constexpr std::string_view kHermes = "hermes_error";
constexpr std::string_view kDv = "dv_agent_error";
constexpr std::string_view kOpenClaw = "openclaw_error";

Events decoded(std::string_view line, std::string_view code = kHermes) {
  auto events = decode_line(line, code);
  // The streamed text is evaluated only when the expectation fails, so error() is read only from a
  // result that holds an error.
  EXPECT_TRUE(events.has_value()) << line << " -> " << events.error().text();
  // An unexpected error yields an empty list, so the test records the failure and carries on
  // instead of throwing from value().
  return events.value_or(Events{});
}

std::string error_of(std::string_view line, std::string_view code = kHermes) {
  auto events = decode_line(line, code);
  EXPECT_FALSE(events.has_value()) << line;
  // Returning here keeps error() from being read on a result that holds events. The empty string
  // also differs from the messages the callers expect, so their comparison fails as well.
  if (events) return "";
  // The kind is checked here once for every caller, which then compares only the message.
  EXPECT_EQ(events.error().kind, adapter::AdapterErrorKind::kInvalidOutput);
  return events.error().message;
}

// The text must be valid JSON, because the parse result is dereferenced without a check.
Json parsed(std::string_view text) { return *json::parse(text); }

struct Case {
  const char* name;
  std::string line;
  // This is a view, so it must refer to text that outlives the case, such as a string literal or
  // one of the constants above.
  std::string_view code;
  // An empty list and a list holding one Ignored are different expectations: the first means that
  // the line gave no event at all.
  Events expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so the number of events and their order count as well as their
    // contents.
    EXPECT_EQ(decoded(c.line, c.code), c.expected);
  }
}

TEST(AcpTrace, RecordedStartWithAnAllowedCommand) {
  std::vector<Events> all;
  // Every recorded line goes through decoded, so a line that the decoder refuses fails the test
  // even if it would have carried nothing of interest.
  for (const std::string_view line : recorded::kStartAllow) all.push_back(decoded(line));
  Events meaningful;
  for (const Events& events : all) {
    for (const ProviderEvent& event : events) {
      // Ignored events are dropped here so that the expected list names only what the session
      // means, in the order in which it happened.
      if (!std::holds_alternative<Ignored>(event)) meaningful.push_back(event);
    }
  }
  Approval approval;
  // Zero is a real request id and must not be confused with a missing one, which is std::nullopt.
  approval.request_id = 0;
  approval.action = "execute";
  approval.target = "echo ok > proof.txt";
  approval.option_id = "once";
  // The numbers in Usage follow the model and stand for input, output, cache read, cache creation
  // and cost, so this turn used 11 input and 7 output tokens. The model is std::nullopt because
  // none was reported, which differs from a model reported as an empty string.
  const Events expected{
      ToolCall{"bash", "bash\n{\"cwd\":\".\"}", std::vector<std::string>{}},
      approval,
      ToolResult{"echo ok > proof.txt",
                 R"j({"metadata":{"exit":0,"output":"(no output)","truncated":false},)j"
                 R"j("output":"(no output)"})j"},
      Output{"Done: "},
      Output{"of writing"},
      Usage{std::nullopt, 11, 7, 0, 0, 0},
      Completed{},
  };
  // This must be an ASSERT: the loop below indexes both lists by the same position, and a shorter
  // decoded list would be read past its end.
  ASSERT_EQ(meaningful.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The two message chunks are compared by kind; their wording is the agent's.
    if (std::holds_alternative<Output>(expected[i])) {
      EXPECT_TRUE(std::holds_alternative<Output>(meaningful[i]));
    } else {
      EXPECT_EQ(meaningful[i], expected[i]);
    }
  }
}

TEST(AcpTrace, RecordedDeniedCommandAndResumedSessionDecodeWithoutErrors) {
  bool saw_failed_tool = false;
  for (const std::string_view line : recorded::kStartDeny) {
    for (const ProviderEvent& event : decoded(line)) {
      if (const auto* result = std::get_if<ToolResult>(&event)) {
        saw_failed_tool = true;
        // The check applies to each tool result in the recording, so a result with any other
        // output fails the test.
        EXPECT_EQ(result->output,
                  R"({"error":"The user rejected permission to use this specific tool call."})");
      }
    }
  }
  // Without this flag the test would pass even if no tool result were decoded, because the check
  // inside the loop would never run.
  EXPECT_TRUE(saw_failed_tool);
  // The resumed session's replay includes the user's own chunk, which is not output.
  std::size_t outputs = 0;
  for (const std::string_view line : recorded::kResumeLoad) {
    for (const ProviderEvent& event : decoded(line)) {
      if (std::holds_alternative<Output>(event)) ++outputs;
    }
  }
  EXPECT_EQ(outputs, 3U);
}

// Covers lines that must decode without an error, including odd ones. Only a response whose id is
// the number 3 counts as the prompt response: id 2 and the string "3" are both ignored. Method and
// update names match in camel case or with separators, and an update may also be an object whose
// single member name is its tag. An empty sessionId gives way to a filled session_id. Messages
// that are not objects or have unknown methods give Ignored, not a failure.
TEST(AcpTrace, LineShapes) {
  // Where two spellings of a counter are present, one has priority even when it is zero:
  // inputTokens 0 beats input_tokens 5, and cachedReadTokens 2 beats cache_read_tokens 9. Usage
  // with all counters at zero gives no Usage event, even with a model named. An empty rawOutput is
  // a real output and hides output, while a null one falls through to the content. A write tool's
  // detail keeps only the path, so the file body never reaches the event. Plan entries with empty
  // content are dropped, and unknown statuses get the plain bullet.
  const std::vector<Case> cases{
      {"prompt response", R"({"id":3,"result":{"stopReason":"end_turn"}})", kHermes, {Completed{}}},
      {"other response", R"({"id":2,"result":{"stopReason":"end_turn"}})", kHermes, {Ignored{}}},
      {"id as string", R"({"id":"3","result":{"stopReason":"end_turn"}})", kHermes, {Ignored{}}},
      {"not an object", "[1,2]", kHermes, {Ignored{}}},
      {"method not a string", R"({"method":5})", kHermes, {Ignored{}}},
      {"unknown method", R"({"method":"fs/read_text_file","params":{}})", kHermes, {Ignored{}}},
      {"params a string", R"({"method":"session/completed","params":"x"})", kHermes, {Completed{}}},
      {"camel-case method",
       R"({"method":"sessionStarted","params":{"sessionId":"","session_id":"s1"}})",
       kHermes,
       {Started{"s1"}}},
      {"single-member update",
       R"({"method":"session/update","params":{"update":{"agentMessageChunk":{"content":{"type":"text","text":"hi"}}}}})",
       kHermes,
       {Output{"hi"}}},
      {"chunk without text",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image"}}}})",
       kHermes,
       {Ignored{}}},
      {"thought",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}}})",
       kHermes,
       {adapter::Thinking{"a\nb"}}},
      {"bare text update",
       R"({"method":"session/notification","params":{"sessionId":"s","text":"plain"}})",
       kHermes,
       {Output{"plain"}}},
      {"plan",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[{"content":"build","status":"in_progress"},{"content":""},{"content":"ship","status":"Completed"},{"content":"x","status":7}]}}})",
       kHermes,
       {adapter::Plan{"→ build\n✓ ship\n• x"}}},
      {"plan without entries",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})",
       kHermes,
       {Ignored{}}},
      {"usage update all zero",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"usage_update","model":"m","inputTokens":0}}})",
       kHermes,
       {}},
      {"turn end all zero",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"turn_end"}}})",
       kHermes,
       {Completed{}}},
      {"turn end with usage",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"turn_end","usage":{"input_tokens":5,"inputTokens":0,"cachedReadTokens":2,"cache_read_tokens":9,"model":""}}}})",
       kHermes,
       {Usage{"", 0, 0, 2, 0, 0}, Completed{}}},
      {"session usage",
       R"({"method":"session/usage","params":{"cost_micros":4,"cache_creation_input_tokens":3}})",
       kHermes,
       {Usage{std::nullopt, 0, 0, 0, 3, 4}}},
      {"tool update in progress",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"in_progress"}}})",
       kHermes,
       {Ignored{}}},
      {"tool update without output",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"completed"}}})",
       kHermes,
       {ToolResult{"tool", "工具执行状态：completed"}}},
      {"tool update empty raw output",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"failed","name":"n","rawOutput":"","output":"x"}}})",
       kHermes,
       {ToolResult{"n", ""}}},
      {"tool update null raw output",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"error","name":"n","rawOutput":null,"content":[{"type":"diff","path":"src/a"},{"type":"diff"}]}}})",
       kHermes,
       {ToolResult{"n", "文件变更：src/a\n文件变更：未知文件"}}},
      {"tool call titled",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","title":"Read file: src/main"}}})",
       kHermes,
       {ToolCall{"Read file", "Read file: src/main", std::vector<std::string>{}}}},
      {"tool call nameless",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call"}}})",
       kHermes,
       {ToolCall{"tool", "已调用工具", std::vector<std::string>{}}}},
      {"write tool",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","name":"writeFile","rawInput":{"file_path":"a.txt","content":"secret body"}}}})",
       kHermes,
       {ToolCall{"writeFile", R"({"path":"a.txt"})", std::vector<std::string>{"a.txt"}}}},
      {"available commands from openclaw",
       R"({"method":"session/update","params":{"sessionId":"s9","update":{"sessionUpdate":"available_commands_update"}}})",
       kOpenClaw,
       {Started{"s9"}}},
      {"available commands from hermes",
       R"({"method":"session/update","params":{"sessionId":"s9","update":{"sessionUpdate":"available_commands_update"}}})",
       kHermes,
       {Ignored{}}},
      {"dv progress summary",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"half way"},"_meta":{"dravon":{"messageKind":"progressSummary"}}}}})",
       kDv,
       {adapter::ProgressSummary{"half way"}}},
      {"dv metadata from kimi",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"t"},"_meta":{"dravon":"x"}}}})",
       "kimi_error",
       {Output{"t"}}},
      {"session error",
       R"({"method":"session/error","params":{"message":"boom"}})",
       kHermes,
       {Failed{"hermes_error", "boom"}}},
  };
  expect_cases(cases);
}

// Covers lines that must be refused, each with its exact message, so rewording an error in the
// decoder means changing this table too. Missing counters count as zero, but a counter that is
// present must be a non-negative integer: null, -1 and 1.0 are refused, as is
// 18446744073709551616, which is one more than an unsigned 64-bit integer can hold.
TEST(AcpTrace, LineFailures) {
  struct FailureCase {
    const char* name;
    std::string line;
    std::string_view code;
    std::string message;
  };
  std::string wide;
  // In UTF-8 this character takes three bytes, so the message is 512 characters but 1536 bytes
  // long.
  for (int i = 0; i < 512; ++i) wide += "界";
  const std::vector<FailureCase> cases{
      {"not json", "{", kHermes, "ACP 输出不是有效 JSON"},
      {"trailing text", R"({"id":1} x)", kHermes, "ACP 输出不是有效 JSON"},
      {"started params string", R"({"method":"session/started","params":"x"})", kHermes,
       "ACP 事件缺少字段 sessionId/session_id"},
      {"error without message", R"({"method":"session/error","params":{}})", kHermes,
       "ACP 事件缺少字段 message"},
      {"error past the metadata limit",
       R"({"method":"session/error","params":{"message":")" + wide + R"("}})", kHermes,
       "message 超过元数据长度限制"},
      {"write without a path",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","name":"replace_in_file","rawInput":{"text":"x"}}}})",
       kHermes, "ACP 文件写入缺少结构化路径字段"},
      {"null counter",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"usage_update","inputTokens":null}}})",
       kHermes, "ACP 用量字段必须是非负整数"},
      {"negative counter", R"({"method":"session/usage","params":{"usage":{"outputTokens":-1}}})",
       kHermes, "ACP 用量字段必须是非负整数"},
      {"fractional counter", R"({"method":"session/usage","params":{"costMicros":1.0}})", kHermes,
       "ACP 用量字段必须是非负整数"},
      {"counter past 64 bits",
       R"({"method":"session/usage","params":{"costMicros":18446744073709551616}})", kHermes,
       "ACP 用量字段必须是非负整数"},
      {"dv metadata a string",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"t"},"_meta":{"dravon":"x"}}}})",
       kDv, "ACP dravon 消息元数据必须是对象"},
      {"dv message kind a number",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"t"},"_meta":{"dravon":{"messageKind":1}}}}})",
       kDv, "ACP dravon messageKind 必须是字符串"},
      {"declared name blank",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","_meta":{"dravon":{"toolName":"   "}}}}})",
       kHermes, "ACP dravon toolName 必须是非空字符串"},
      {"declared name a control",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","_meta":{"dravon":{"toolName":"a\u0085b"}}}}})",
       kHermes, "ACP dravon toolName 超过长度限制或包含控制字符"},
      {"tool metadata not an object",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"completed","_meta":{"dravon":[]}}}})",
       kHermes, "ACP dravon 工具元数据必须是对象"},
      {"prompt response empty", R"({"id":3})", kHermes, "ACP 提示响应缺少 result"},
      {"prompt response without stop", R"({"id":3,"result":{"usage":{"inputTokens":1}}})", kHermes,
       "ACP 提示响应缺少 stopReason"},
      {"dv outcome unknown",
       R"({"id":3,"result":{"stopReason":"end_turn","_meta":{"dravon":{"taskOutcome":"done"}}}})",
       kDv, "ACP dravon taskOutcome 无效"},
      {"dv usage metadata a list",
       R"({"id":3,"result":{"stopReason":"end_turn","_meta":{"dravon":[]}}})", kDv,
       "ACP dravon 用量元数据必须是对象"},
      {"dv turn usage a number",
       R"({"id":3,"result":{"stopReason":"end_turn","usage":{"_meta":{"dravon":{"turnUsage":1}}}}})",
       kDv, "ACP dravon turnUsage 必须是对象"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.line, c.code), c.message);
  }
}

// Covers the answer to the prompt, which ends the turn. An error member wins over a result. Its
// message is kept even when empty, and the fixed text is used only when the message is missing. A
// stop reason of cancelled gives Failed with the reason appended, while end_turn and endTurn both
// complete the turn.
TEST(AcpTrace, PromptResponses) {
  // For the dv agent, turnUsage replaces the usage member: with 50 input tokens in usage and 5 in
  // turnUsage, the event reports 5. It is found in the result's own metadata or in that of the
  // usage member, and other agents' usage stays at 50. A businessOutcome of partial wins, so the
  // unknown taskOutcome beside it raises no error. Events come as usage, then outcome, then
  // Completed.
  const std::vector<Case> cases{
      {"error without message",
       R"({"id":3,"error":{"code":-1},"result":{}})",
       kHermes,
       {Failed{"hermes_error", "ACP 提示请求失败"}}},
      {"error with empty message",
       R"({"id":3,"error":{"message":""}})",
       kHermes,
       {Failed{"hermes_error", ""}}},
      {"cancelled",
       R"({"id":3,"result":{"stopReason":"cancelled"}})",
       kHermes,
       {Failed{"hermes_error", "ACP 执行未正常完成：cancelled"}}},
      {"camel-case end of turn",
       R"({"id":3,"result":{"stop_reason":"endTurn"}})",
       kHermes,
       {Completed{}}},
      {"dv business outcome wins",
       R"({"id":3,"result":{"stopReason":"end_turn","_meta":{"dravon":{"businessOutcome":"partial","taskOutcome":"x"}}}})",
       kDv,
       {adapter::TaskOutcome{adapter::DeclaredOutcome::kPartial}, Completed{}}},
      {"same from kimi",
       R"({"id":3,"result":{"stopReason":"end_turn","_meta":{"dravon":{"businessOutcome":"partial","taskOutcome":"x"}}}})",
       "kimi_error",
       {Completed{}}},
      {"dv turn usage",
       R"({"id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":50},"_meta":{"dravon":{"turnUsage":{"inputTokens":5,"model":"m"},"taskOutcome":"succeeded"}}}})",
       kDv,
       {Usage{"m", 5, 0, 0, 0, 0}, adapter::TaskOutcome{adapter::DeclaredOutcome::kSucceeded},
        Completed{}}},
      {"dv turn usage under the usage member",
       R"({"id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":50,"_meta":{"dravon":{"turnUsage":{"outputTokens":6}}}}}})",
       kDv,
       {Usage{std::nullopt, 0, 6, 0, 0, 0}, Completed{}}},
      {"other agent reads the usage member",
       R"({"id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":50,"_meta":{"dravon":{"turnUsage":{"outputTokens":6}}}}}})",
       kHermes,
       {Usage{std::nullopt, 50, 0, 0, 0, 0}, Completed{}}},
  };
  expect_cases(cases);
}

Approval approval_of(const std::string& line) {
  Events events = decoded(line);
  EXPECT_EQ(events.size(), 1U);
  // A default Approval is returned for anything but a single Approval event, so std::get below
  // cannot throw.
  if (events.size() != 1 || !std::holds_alternative<Approval>(events[0])) return {};
  return std::get<Approval>(events[0]);
}

TEST(AcpTrace, PermissionRequests) {
  // This opens the JSON object and ends after a comma. Each block adds the remaining members and
  // the closing brace.
  const std::string head = R"({"jsonrpc":"2.0","method":"session/request_permission",)";
  {
    SCOPED_TRACE("no id: no request id, no option");
    const Approval a = approval_of(
        head +
        R"("params":{"toolCall":{"kind":"execute","title":"ls"},"options":[{"kind":"allow_once","optionId":"o"}]}})");
    // In JSON-RPC a message without an id expects no reply, so the offered option is dropped as
    // well, although its kind is allow_once. The action and target are still filled from the tool
    // call.
    EXPECT_EQ(a.request_id, std::nullopt);
    EXPECT_EQ(a.option_id, std::nullopt);
    EXPECT_EQ(a.action, "execute");
    EXPECT_EQ(a.target, "ls");
  }
  {
    SCOPED_TRACE("allow always beside reject once: no edit paths");
    const Approval a = approval_of(
        head +
        R"("id":4,"params":{"toolCall":{"kind":"edit","content":[{"type":"diff","path":"a","newText":""}]},"options":[{"kind":"allow_always","optionId":"al"},{"kind":"reject_once","optionId":"r"}]}})");
    EXPECT_EQ(a.request_id, 4U);
    EXPECT_EQ(a.option_id, "al");
    // The empty newText is not the reason for the empty list, since the next block keeps a path
    // whose new text is empty. What differs is that only a lasting permission is on offer here.
    EXPECT_TRUE(a.paths.empty());
  }
  {
    SCOPED_TRACE("allow once of the second option; edit paths in order of appearance");
    const Approval a = approval_of(
        head +
        R"("id":5,"params":{"toolCall":{"kind":"edit","title":"t","content":[{"type":"diff","path":"b","newText":"x"},{"type":"content"},{"type":"diff","path":"a","new_text":""},{"type":"diff","path":"b","newText":"y"}]},"options":[{"kind":"allow_always","optionId":"al"},{"kind":"allowOnce","option_id":"on"}]}})");
    // A one-time permission is preferred over a lasting one even when it is listed second, and
    // both spellings of the kind and of the id member are accepted.
    EXPECT_EQ(a.option_id, "on");
    // The second diff for b adds nothing, and the content item that is not a diff is skipped. The
    // order is that of first appearance, not alphabetical.
    EXPECT_EQ(a.paths, (std::vector<std::string>{"b", "a"}));
  }
  {
    SCOPED_TRACE("one diff without new text empties the list");
    const Approval a = approval_of(
        head +
        R"("id":5,"params":{"toolCall":{"kind":"edit","content":[{"type":"diff","path":"b","newText":"x"},{"type":"diff","path":"a"}]},"options":[{"kind":"allow_once","optionId":"on"}]}})");
    // The list is all or nothing: b alone would be a partial account of the edit, so one
    // incomplete diff clears it.
    EXPECT_TRUE(a.paths.empty());
  }
  {
    SCOPED_TRACE("a delete is no edit");
    const Approval a = approval_of(
        head +
        R"("id":5,"params":{"toolCall":{"kind":"edit","rawInput":{"tool":"delete_file"},"content":[{"type":"diff","path":"b","newText":"x"}]},"options":[{"kind":"allow_once","optionId":"on"}]}})");
    // The tool named in rawInput overrules the kind, which says edit, and the diff, which is
    // complete.
    EXPECT_TRUE(a.paths.empty());
  }
  {
    SCOPED_TRACE("run command target, fresh approval, durable checkpoint");
    const Approval a = approval_of(
        head +
        R"("id":6,"params":{"action":"runCommand","target":"t","toolCall":{"toolCallId":"c1","rawInput":{"command":"make"}},"_meta":{"dravon":{"freshApprovalRequired":true,"durableApprovalCheckpoint":true}}}})");
    EXPECT_EQ(a.action, "runCommand");
    // The command from rawInput replaces the target "t" given in params. The durable checkpoint
    // then adds the tool call id on a line of its own.
    EXPECT_EQ(a.target, "make\ncontinuation:c1");
    EXPECT_TRUE(a.fresh_approval_required);
    EXPECT_TRUE(a.durable_checkpoint);
  }
  {
    SCOPED_TRACE("a checkpoint id with a line break changes nothing");
    const Approval a = approval_of(
        head +
        R"("id":6,"params":{"toolCall":{"toolCallId":"c\n1","title":"t"},"_meta":{"dravon":{"durableApprovalCheckpoint":true}}}})");
    // The checkpoint id has to fit on one line of the target. An id that holds a line break is not
    // appended, and the durable flag stays false.
    EXPECT_EQ(a.target, "t");
    EXPECT_FALSE(a.durable_checkpoint);
  }
  // A digest must be exactly 64 characters long; the block after next drops one to show the
  // rejection.
  const std::string digest(64, 'a');
  {
    SCOPED_TRACE("platform request with its digest and fields");
    const Approval a = approval_of(
        head +
        R"("id":7,"params":{"action":"e10_api_request","target":"POST /x","_meta":{"dravon":{"e10RequestDigest":")" +
        digest + R"(","e10Fields":[{"k":1}]}}}})");
    // The digest goes on the first line, ahead of the original target, so the approved text is
    // tied to that one request. A valid digest also makes human approval required.
    EXPECT_EQ(a.target, "e10-request:" + digest + "\nPOST /x");
    EXPECT_TRUE(a.human_approval_required);
    EXPECT_EQ(a.e10_fields, parsed(R"([{"k":1}])"));
  }
  {
    SCOPED_TRACE("a digest of 63 digits changes nothing");
    const Approval a = approval_of(
        head +
        R"("id":7,"params":{"action":"e10_api_request","target":"POST /x","_meta":{"dravon":{"e10RequestDigest":")" +
        digest.substr(1) + R"(","e10Fields":[]}}}})");
    EXPECT_EQ(a.target, "POST /x");
    EXPECT_FALSE(a.human_approval_required);
    // The fields depend on the digest: without a valid one they are left out even though the
    // request carried them.
    EXPECT_EQ(a.e10_fields, std::nullopt);
  }
}

TEST(AcpTrace, GuardrailChecks) {
  // Two braces are left open, for params and for the whole message, which is why the lines below
  // end with "}}". Calling substr(1) on it removes the opening brace so that an id can be put in
  // front.
  const std::string head =
      R"({"method":"session/request_permission","params":{"_meta":{"dravon":{"toolGuardrailCheck":true}})";
  const std::string tool =
      R"("toolCall":{"_meta":{"dravon":{"toolName":" shell "}},"rawInput":{"cmd":"ls","path":"src/a","nested":{"filePath":"b"}}})";
  // The flag turns the permission request into a guardrail check instead of an Approval. The
  // declared name loses its surrounding spaces, the arguments are written with their keys in
  // sorted order, and the file paths include the one inside the nested object. The final 9 is the
  // request id.
  EXPECT_EQ(decoded(R"({"id":9,)" + head.substr(1) + "," + tool + "}}"),
            (Events{adapter::ToolGuardrailCheck{
                "shell",
                R"({"cmd":"ls","nested":{"filePath":"b"},"path":"src/a"})",
                {"b", "src/a"},
                9}}));
  // Neither this line nor the next has an id, yet each reports its own problem, so the tool call
  // and its name are checked before the id.
  EXPECT_EQ(error_of(head + "}}"), "缺少工具授权请求");
  // A title does not count as a tool name here, unlike in an ordinary tool call, where the name
  // can be taken from it.
  EXPECT_EQ(error_of(head + R"(,"toolCall":{"title":"x"}}})"), "缺少待授权工具名");
  EXPECT_EQ(error_of(R"({"id":-1,)" + head.substr(1) + "," + tool + "}}"), "缺少工具授权请求标识");
}

TEST(AcpTrace, Readers) {
  EXPECT_EQ(normalize_tag("agentMessageChunk"), "agent_message_chunk");
  EXPECT_EQ(normalize_tag("session/request_permission"), "session_request_permission");
  EXPECT_EQ(normalize_tag("maxTurnRequests"), "max_turn_requests");
  // Each capital after the first character gets an underscore in front, even when one is already
  // there, so this gives two underscores. A capital at the very start is only lowered.
  EXPECT_EQ(normalize_tag("Tool_Call"), "tool__call");
  EXPECT_EQ(normalize_tag("a.b-c"), "a_b_c");
  struct TagCase {
    std::string_view tag;
    std::string_view normalized;
    bool same;
  };
  // The second argument must already be normalized, because only the first is converted:
  // "session.update" does not match "session-update". A late capital matters too, since
  // "session_updatE" becomes "session_updat_e".
  for (const TagCase& c : std::vector<TagCase>{{"agentMessageChunk", "agent_message_chunk", true},
                                               {"session/update", "session_update", true},
                                               {"Tool_Call", "tool__call", true},
                                               {"Tool_Call", "tool_call", false},
                                               {"A", "a", true},
                                               {"", "", true},
                                               {"", "a", false},
                                               {"session", "session_update", false},
                                               {"session_updates", "session_update", false},
                                               {"session_updatE", "session_update", false},
                                               {"session.update", "session-update", false}}) {
    SCOPED_TRACE(std::string(c.tag) + " / " + std::string(c.normalized));
    EXPECT_EQ(tag_is(c.tag, c.normalized), c.same);
    // Ties both functions together: tag_is must give the same answer as normalizing the tag and
    // comparing, so a change to one rule has to be made in both.
    EXPECT_EQ(tag_is(c.tag, c.normalized), normalize_tag(c.tag) == c.normalized);
  }

  std::string name128(128, 'n');
  // The limit of 128 applies after trimming: this value is 131 characters long with its spaces and
  // still passes.
  EXPECT_EQ(dravon_tool_name(parsed(R"({"_meta":{"dravon":{"toolName":"  )" + name128 + R"( "}}})"))
                .value(),
            std::optional<std::string>(name128));
  // One character more, 129 in all, is an error and not a shortened name.
  EXPECT_FALSE(
      dravon_tool_name(parsed(R"({"_meta":{"dravon":{"toolName":")" + name128 + R"(x"}}})")));
  // Metadata that is not an object counts as no declared name, which is a success holding an empty
  // optional. A dravon member of the wrong type is an error instead.
  EXPECT_EQ(dravon_tool_name(parsed(R"({"_meta":"x"})")).value(), std::optional<std::string>());

  const Json mixed = parsed(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"d"},{"text":"b"}]})");
  // The public text drops parts that carry no text, while the display form below keeps them as
  // JSON with sorted keys.
  EXPECT_EQ(public_content_text(mixed), "a\nb");
  EXPECT_EQ(display_tool_content(mixed), R"(a
{"data":"d","type":"image"}
b)");

  // The detail of a write never shows the content, and a missing path becomes an empty string. The
  // refusal of such a write is made in decode_line, not in this function.
  EXPECT_EQ(tool_call_detail("write_file", parsed(R"({"rawInput":{"content":"x"}})")),
            R"({"path":""})");

  // Paths: key order, content-like members not walked, a long or tabbed path left out.
  const std::string long_path(4097, 'p');
  // The array holds b before a, yet a is expected first, so the result does not follow the order
  // of appearance as the edit paths of an approval do.
  EXPECT_EQ(
      acp_structured_file_paths(parsed(
          R"({"input":{"edits":[{"filePath":"b"},{"path":"a"}],"newText":{"path":"hidden"},"x":[{"path":")" +
          long_path + R"("},{"file":"t\tb"}]}})")),
      (std::vector<std::string>{"a", "b"}));
  // Only the tool's input is searched; paths listed under locations are not taken as its files.
  EXPECT_TRUE(acp_structured_file_paths(parsed(R"({"locations":[{"path":"a"}]})")).empty());
  // Names are compared without '-' and '_' whatever their length; a long name is walked into.
  EXPECT_EQ(
      acp_structured_file_paths(parsed(
          R"({"input":{"P_A_T_H____________________":"a","aVeryLongMemberName":{"file-path":"b"},"new_____________text":{"path":"c"}}})")),
      (std::vector<std::string>{"a", "b"}));
}

// Corrupting recorded lines byte by byte must give events or InvalidOutput, never a crash.
TEST(AcpTrace, MutatedRecordedLinesGiveEventsOrInvalidOutput) {
  // The fixed seed repeats the same edits on every run, so a failing line can be reproduced.
  // Adding or reordering recorded lines changes which lines are picked.
  std::mt19937 random(20261212);
  std::vector<std::string_view> corpus;
  // The spans give the three arrays one common type, which the loop over a braced list needs.
  for (const auto& lines : {std::span<const std::string_view>(recorded::kStartAllow),
                            std::span<const std::string_view>(recorded::kStartDeny),
                            std::span<const std::string_view>(recorded::kResumeLoad)}) {
    corpus.insert(corpus.end(), lines.begin(), lines.end());
  }
  const std::string_view pieces[] = {
      "{",    "}",  "[",     "]",     "\"",      ":",    ",",
      "null", "-1", "1e400", "\"x\"", "\\u0000", "\xFF", "{\"_meta\":{\"dravon\":1}}"};
  for (int round = 0; round < 4000; ++round) {
    // The corpus holds views of the recordings, so the line is copied before it is edited.
    std::string line(corpus[random() % corpus.size()]);
    const int edits = 1 + static_cast<int>(random() % 4);
    // An erase can leave the line empty, and the remainder by its size below would then divide by
    // zero.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = random() % line.size();
      switch (random() % 3) {
        case 0:
          // Between 1 and 8 bytes are removed; erase stops at the end of the string if fewer are
          // left.
          line.erase(at, 1 + random() % 8);
          break;
        case 1:
          line.insert(at, pieces[random() % std::size(pieces)]);
          break;
        default:
          line[at] = static_cast<char>(random() % 256);
      }
    }
    // Each corrupted line runs under three codes because agent-specific branches, such as the
    // reading of dv metadata, are not reached under the others.
    for (const std::string_view code : {kHermes, kDv, kOpenClaw}) {
      auto events = decode_line(line, code);
      if (!events) {
        // Success needs no further check, since a corrupted line may still be meaningful. On
        // failure the line is printed and the test stops there.
        ASSERT_EQ(events.error().kind, adapter::AdapterErrorKind::kInvalidOutput) << line;
      }
    }
  }
}

TEST(AcpTrace, HostileLines) {
  // The brackets balance, so this is well-formed JSON. It is refused for its depth of 200, with
  // the same message as broken text.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(error_of(deep), "ACP 输出不是有效 JSON");
  // This is 10 MiB, or 10485760 characters.
  const std::string big_output(10U << 20U, 'o');
  const Events events = decoded(
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"completed","name":"t","rawOutput":")" +
      big_output + R"("}}})");
  ASSERT_EQ(events.size(), 1U);
  // An oversized output is cut to the limit exactly and still gives a normal event, rather than
  // failing the line.
  EXPECT_EQ(std::get<ToolResult>(events[0]).output.size(), kMaxPayloadChars);
  // A wrong type at each member read is passed over, not thrown on.
  for (const std::string_view value : {"1", "\"s\"", "[]", "{}", "null", "true"}) {
    SCOPED_TRACE(value);
    const std::string v(value);
    (void)decode_line(R"({"method":"session/request_permission","id":1,"params":{"toolCall":)" + v +
                          R"(,"options":)" + v + R"(,"action":)" + v + R"(,"_meta":)" + v + "}}",
                      kHermes);
    (void)decode_line(
        R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","rawInput":)" +
            v + R"(,"title":)" + v + R"(,"name":)" + v + "}}}",
        kDv);
    (void)decode_line(
        R"({"id":3,"result":{"stopReason":"end_turn","_meta":)" + v + R"(,"usage":)" + v + "}}",
        kDv);
    (void)decode_line(
        R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":)" + v +
            "}}}",
        kHermes);
  }
}

}  // namespace
}  // namespace dravon::providers::acp_trace
