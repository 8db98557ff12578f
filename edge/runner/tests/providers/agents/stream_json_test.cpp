/*
 * Checks how one line of stream JSON becomes events, or an error, for two agents that share the
 * format but read some lines differently. Each table row holds a line and the outcome expected
 * from each agent; run feeds the line to both decode functions, and expect_outcome compares the
 * events or the error text. A row thus records where the two agree and where they part. The last
 * tests leave the table to try very large and deeply nested lines, content_of and compact. Each
 * decode call is given only the line, so no row depends on the one before it.
 */
#include "providers/agents/stream_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "providers/agents/claude_code.hpp"
#include "providers/agents/codebuddy.hpp"
#include "providers/agents/event_printers.hpp"
#include "providers/printers.hpp"

namespace dravon::providers::stream_json {
namespace {

using adapter::Approval;
using adapter::Completed;
using adapter::Failed;
using adapter::Output;
using adapter::Started;
using adapter::ToolCall;
using adapter::ToolResult;
using adapter::Usage;

// What one line must give: its events, or the text of the error that ends the run.
struct Outcome {
  Events events;
  // When this is set, expect_outcome compares the error alone and never looks at events.
  std::optional<std::string> error;
};
Outcome gives(Events events) { return {std::move(events), std::nullopt}; }
Outcome fails(std::string message) { return {{}, std::move(message)}; }
// Success with an empty event list: the line was read and accepted but has nothing to report. This
// is not the same as an error, which ends the run.
const Outcome kNothing = gives({});

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The test is on the presence of the id, not its value, so 0 counts as a real id and only nullopt
// builds an approval without one. The factory's result is dereferenced at once, so the action and
// target passed here must be texts it accepts.
ProviderEvent approval(std::optional<std::uint64_t> id, const char* action, const char* target) {
  return id ? *adapter::approval_with_id(action, target, *id) : *adapter::approval(action, target);
}

// The cost is fixed at 0, so the row whose model entry carries costUSD 0.5 expects that cost to be
// left out of the event.
Usage usage(std::optional<std::string> model, std::uint64_t in, std::uint64_t out,
            std::uint64_t read = 0, std::uint64_t write = 0) {
  return Usage{std::move(model), in, out, read, write, 0};
}

// The ASSERT macros return from this helper only, so after a mismatch run still goes on to the
// other agent and the remaining rows.
void expect_outcome(const std::expected<Events, adapter::AdapterError>& actual,
                    const Outcome& expected) {
  if (expected.error) {
    // The streamed text is evaluated only when the assertion fails, which is when actual holds
    // events, so the dereference is valid there.
    ASSERT_FALSE(actual) << describe(*actual);
    EXPECT_EQ(actual.error(), adapter::AdapterError::invalid_output(*expected.error));
    return;
  }
  // The reverse of the branch above: error() is read only on failure, when actual holds an error.
  // Stopping here also keeps the next line from dereferencing an error.
  ASSERT_TRUE(actual) << actual.error().text();
  EXPECT_EQ(*actual, expected.events) << describe(*actual);
}

// Each line as both agents read it.
struct Case {
  // Shown in the failure trace, as every row goes through the same assertions.
  const char* name;
  std::string line;
  Outcome claude;
  Outcome codebuddy;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The row name stays in the trace for both agents, while each inner block drops its agent name
    // at the closing brace, so a codebuddy failure is not also labelled claude code.
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("claude code");
      expect_outcome(claude_code::decode(c.line), c.claude);
    }
    {
      SCOPED_TRACE("codebuddy");
      expect_outcome(codebuddy::decode(c.line), c.codebuddy);
    }
  }
}

// Both agents take the session id from a system line, even when it is nested deeper in the line.
// They differ on the subtype: Claude Code gives nothing for a textual subtype other than exactly
// "init", yet starts the session when the subtype is absent or not text, while CodeBuddy starts it
// in all of these cases. A missing or empty type is an error, but a number or an unknown name is
// passed over, so new kinds of line do not end a run.
TEST(StreamJsonDecode, TypeAndSystemLines) {
  // One byte over the 1024 that a session id may have. The row at the limit drops the first
  // character with substr(1), which leaves exactly 1024.
  const std::string long_session = repeat("s", 1025);
  // In the last row the text is "{x}": the reader stops at x, the second character, so the error
  // names column 2 and a frame of 3 bytes.
  run({
      {"init starts the session", R"({"type":"system","subtype":"init","session_id":"s-1"})",
       gives({Started{"s-1"}}), gives({Started{"s-1"}})},
      {"status of a running turn", R"({"type":"system","subtype":"status","session_id":"s-1"})",
       kNothing, gives({Started{"s-1"}})},
      {"api retry", R"({"type":"system","subtype":"api_retry","attempt":1,"session_id":"s-1"})",
       kNothing, gives({Started{"s-1"}})},
      {"subtype in other letter case", R"({"type":"system","subtype":"Init","session_id":"s"})",
       kNothing, gives({Started{"s"}})},
      {"subtype that is not text", R"({"type":"system","subtype":3,"session_id":"s"})",
       gives({Started{"s"}}), gives({Started{"s"}})},
      {"no subtype", R"({"type":"system","session_id":"s"})", gives({Started{"s"}}),
       gives({Started{"s"}})},
      {"session id nested in the line", R"({"type":"system","data":{"session_id":"deep"}})",
       gives({Started{"deep"}}), gives({Started{"deep"}})},
      {"session id missing", R"({"type":"system","subtype":"init"})",
       fails("事件缺少或无效 session_id"), fails("事件缺少或无效 session_id")},
      {"session id of 1025 bytes",
       R"({"type":"system","subtype":"init","session_id":")" + long_session + "\"}",
       fails("session 超过元数据长度限制"), fails("session 超过元数据长度限制")},
      {"session id of 1024 bytes",
       R"({"type":"system","session_id":")" + long_session.substr(1) + "\"}",
       gives({Started{long_session.substr(1)}}), gives({Started{long_session.substr(1)}})},
      {"no type", R"({"session_id":"s"})", fails("事件缺少或无效 type"),
       fails("事件缺少或无效 type")},
      {"empty type", R"({"type":""})", fails("事件缺少或无效 type"), fails("事件缺少或无效 type")},
      {"numeric type is an unknown type", R"({"type":5})", kNothing, kNothing},
      {"unknown type", R"({"type":"rate_limit_event","session_id":"s"})", kNothing, kNothing},
      {"type matching is case-sensitive", R"({"type":"System","session_id":"s"})", kNothing,
       kNothing},
      {"not JSON", "{x}",
       fails("提供商输出不是有效 JSON（category=Syntax, line=1, column=2, frame_bytes=3）"),
       fails("提供商输出不是有效 JSON（category=Syntax, line=1, column=2, frame_bytes=3）")},
  });
}

// The two agents deliver the assistant's text by different routes. Claude Code takes it from text
// deltas in stream events and skips text blocks in the assistant line, so text sent both ways is
// not reported twice; CodeBuddy ignores stream events and takes the text blocks, even an empty
// one. Tool calls and tool results come out the same for both.
TEST(StreamJsonDecode, StreamEventsAndContentBlocks) {
  // The input keys arrive as command, b, a and are expected back as a, b, command, because the
  // parsed object is written out in key order.
  const std::string text_then_tool =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","b":null,"a":1}}]}})";
  const std::string long_result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
      repeat("r", 700) + "\"}]}}";
  // Of 700 characters the first 600 are kept and an ellipsis is added after them. The tool name is
  // the same fixed text in every tool result here, even where the block carries a tool_use_id.
  const ToolResult cut_result{"工具", repeat("r", 600) + "\u2026"};
  // One byte too long for a name. Unlike a long tool input or result, it is not cut but fails the
  // whole line, so CodeBuddy does not deliver the text block before it either.
  const std::string long_tool = repeat("t", 1025);
  // Blocks that cannot be used are skipped one by one: of three tool uses, the one without a name
  // and the one named 7 vanish and Read still comes through. An absent input gives an empty text,
  // while an explicit null gives "null". If the assistant's content is not an array, the line's
  // own text field is used, and the line fails when that is missing too.
  run({
      {"text delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}}})",
       gives({Output{"hello"}}), kNothing},
      {"input JSON delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}}})",
       kNothing, kNothing},
      {"empty text delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       kNothing, kNothing},
      {"other stream event", R"({"type":"stream_event","event":{"type":"message_stop"}})", kNothing,
       kNothing},
      {"stream event whose event is text", R"({"type":"stream_event","event":"delta"})",
       fails("Claude 流事件缺少 event"), kNothing},
      {"stream event without event", R"({"type":"stream_event"})", fails("Claude 流事件缺少 event"),
       kNothing},
      {"text block then tool use", text_then_tool,
       gives({ToolCall{"Bash", R"({"a":1,"b":null,"command":"ls"})", std::nullopt}}),
       gives({Output{"Let me look."},
              ToolCall{"Bash", R"({"a":1,"b":null,"command":"ls"})", std::nullopt}})},
      {"empty text block",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})", kNothing,
       gives({Output{""}})},
      {"tool use without name, with a numeric name, without input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{}},{"type":"tool_use","name":7},{"type":"tool_use","name":"Read"}]}})",
       gives({ToolCall{"Read", "", std::nullopt}}), gives({ToolCall{"Read", "", std::nullopt}})},
      {"tool input that is a string stays bare",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":"a \"b\""}]}})",
       gives({ToolCall{"Write", "a \"b\"", std::nullopt}}),
       gives({ToolCall{"Write", "a \"b\"", std::nullopt}})},
      {"tool input null",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":null}]}})",
       gives({ToolCall{"X", "null", std::nullopt}}), gives({ToolCall{"X", "null", std::nullopt}})},
      {"tool result of 700 characters", long_result, gives({cut_result}), gives({cut_result})},
      {"tool result with structured content",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"ok"}]}]}})",
       gives({ToolResult{"工具", R"([{"text":"ok","type":"text"}])"}}),
       gives({ToolResult{"工具", R"([{"text":"ok","type":"text"}])"}})},
      {"tool result without content",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})",
       gives({ToolResult{"工具", ""}}), gives({ToolResult{"工具", ""}})},
      {"tool result in an assistant line",
       R"({"type":"assistant","message":{"content":[{"type":"tool_result","content":"x"}]}})",
       kNothing, kNothing},
      {"thinking, typeless and other blocks",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"text":"no type"},"bare",{"type":"image"}]}})",
       kNothing, kNothing},
      {"assistant content as a string falls back to text",
       R"({"type":"assistant","message":{"content":"hi"},"text":"fallback"})",
       gives({Output{"fallback"}}), gives({Output{"fallback"}})},
      {"assistant without any text", R"({"type":"assistant","message":{"content":"hi"}})",
       fails("事件缺少或无效 text"), fails("事件缺少或无效 text")},
      {"user without content array", R"({"type":"user","message":{"content":"hi"}})", kNothing,
       kNothing},
      {"tool name of 1025 bytes",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":")" +
           long_tool + "\"}]}}",
       fails("tool 超过元数据长度限制"), fails("tool 超过元数据长度限制")},
  });
}

// Usage on a result line is read for Claude Code only; CodeBuddy gives just Completed, even when
// the counts are malformed. A modelUsage object takes the place of usage even when it is empty, so
// the two are never added together. Its entries with all counts zero are dropped, and so is a
// plain usage without counts, but a separate usage line is reported even when all its counts are
// zero. Model names are trimmed on a usage line and kept as they are in modelUsage.
TEST(StreamJsonDecode, UsageResultErrorAndPermissionLines) {
  // Has no braces, so that each row can add its own fields before closing the object.
  const std::string result = R"("type":"result","subtype":"success")";
  // One byte over the metadata bound. An error message of this length is cut to 1024 bytes, while
  // a permission action of the same length is refused.
  const std::string long_message = repeat("m", 1025);
  // This is 2^64, one more than a 64-bit unsigned count can hold. The value just below it,
  // 18446744073709551615, is accepted in the per-model row.
  const std::string huge = "18446744073709551616";
  // In a failed Claude Code result, usage comes before the Failed event, so tokens already spent
  // are still counted. Only the integer 429 means rate limited; "429" and 429.0 fall back to the
  // general code. The message cut never splits a character: 341 characters of three bytes make
  // 1023 bytes, and one more would pass 1024. A permission id that is text or negative is dropped,
  // but the approval itself is still reported.
  run({
      {"usage line with every count zero", R"({"type":"usage","usage":{"input_tokens":0}})",
       gives({usage(std::nullopt, 0, 0)}), gives({usage(std::nullopt, 0, 0)})},
      {"usage line with a model and counts",
       R"({"type":"usage","model":"  m1 ","usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,"cache_creation_input_tokens":6}})",
       gives({usage("m1", 3, 4, 5, 6)}), gives({usage("m1", 3, 4, 5, 6)})},
      {"usage count beyond 2^64-1", R"({"type":"usage","input_tokens":)" + huge + "}",
       fails("用量字段 input_tokens 必须是非负整数"),
       fails("用量字段 input_tokens 必须是非负整数")},
      {"fractional usage count", R"({"type":"usage","output_tokens":1.5})",
       fails("用量字段 output_tokens 必须是非负整数"),
       fails("用量字段 output_tokens 必须是非负整数")},
      {"usage count as text", R"({"type":"usage","output_tokens":"1"})",
       fails("用量字段 output_tokens 类型无效"), fails("用量字段 output_tokens 类型无效")},
      {"usage per model in name order, zero entries dropped, names untrimmed",
       "{" + result +
           R"(,"modelUsage":{"zeta":{"inputTokens":0,"outputTokens":0}," b ":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,"costUSD":0.5},"a":{"outputTokens":18446744073709551615}},"usage":{"input_tokens":99}})",
       gives({usage(" b ", 1, 2, 3, 4), usage("a", 0, 18446744073709551615ULL), Completed{}}),
       gives({Completed{}})},
      {"empty per-model usage leaves usage unread",
       "{" + result + R"(,"modelUsage":{},"usage":{"input_tokens":5}})", gives({Completed{}}),
       gives({Completed{}})},
      {"per-model entry that is not an object", "{" + result + R"(,"modelUsage":{"m":5}})",
       gives({Completed{}}), gives({Completed{}})},
      {"negative per-model count", "{" + result + R"(,"modelUsage":{"m":{"inputTokens":-1}}})",
       fails("Claude 用量字段 inputTokens 必须是非负整数"), gives({Completed{}})},
      {"per-model count as text", "{" + result + R"(,"modelUsage":{"m":{"outputTokens":"12"}}})",
       fails("Claude 用量字段 outputTokens 类型无效"), gives({Completed{}})},
      {"per-model count null",
       "{" + result + R"(,"modelUsage":{"m":{"cacheReadInputTokens":null}}})",
       fails("Claude 用量字段 cacheReadInputTokens 类型无效"), gives({Completed{}})},
      {"per-model count in exponent form",
       "{" + result + R"(,"modelUsage":{"m":{"cacheCreationInputTokens":1e2}}})",
       fails("Claude 用量字段 cacheCreationInputTokens 必须是非负整数"), gives({Completed{}})},
      {"per-model count beyond 2^64-1",
       "{" + result + R"(,"modelUsage":{"m":{"inputTokens":)" + huge + "}}}",
       fails("Claude 用量字段 inputTokens 必须是非负整数"), gives({Completed{}})},
      {"usage without per-model usage",
       "{" + result + R"(,"usage":{"input_tokens":5,"output_tokens":6}})",
       gives({usage(std::nullopt, 5, 6), Completed{}}), gives({Completed{}})},
      {"usage with only a model and cost counts nothing",
       "{" + result + R"(,"usage":{"model":"m","cost_micros":9}})", gives({Completed{}}),
       gives({Completed{}})},
      {"bad usage count in a result", "{" + result + R"(,"usage":{"input_tokens":-3}})",
       fails("用量字段 input_tokens 必须是非负整数"), gives({Completed{}})},
      {"rate limited with a blank result",
       R"({"type":"result","is_error":true,"api_error_status":429,"result":"   "})",
       gives({Failed{"claude_rate_limited", "Claude Code 当前额度已用尽，请在额度重置后重试"}}),
       gives({Completed{}})},
      {"rate limited with its own text",
       R"({"type":"result","is_error":true,"api_error_status":429,"result":" slow down "})",
       gives({Failed{"claude_rate_limited", " slow down "}}), gives({Completed{}})},
      {"429 as text", R"({"type":"result","is_error":true,"api_error_status":"429"})",
       gives({Failed{"claude_api_error", "Claude Code 调用失败"}}), gives({Completed{}})},
      {"429 as a fraction", R"({"type":"result","is_error":true,"api_error_status":429.0})",
       gives({Failed{"claude_api_error", "Claude Code 调用失败"}}), gives({Completed{}})},
      {"error with usage",
       R"({"type":"result","is_error":true,"result":"boom","modelUsage":{"m":{"inputTokens":2}}})",
       gives({usage("m", 2, 0), Failed{"claude_api_error", "boom"}}), gives({Completed{}})},
      {"is_error as text", R"({"type":"result","is_error":"true","result":"x"})",
       gives({Completed{}}), gives({Completed{}})},
      // A long provider failure stays that failure, its text cut to the metadata bound.
      {"failure message of 5000 bytes",
       R"({"type":"result","is_error":true,"result":")" + repeat("m", 5000) + "\"}",
       gives({Failed{"claude_api_error", repeat("m", 1024)}}), gives({Completed{}})},
      {"failure message cut at a character boundary",
       R"({"type":"result","is_error":true,"api_error_status":429,"result":")" +
           repeat("错", 1700) + "\"}",
       gives({Failed{"claude_rate_limited", repeat("错", 341)}}), gives({Completed{}})},
      {"error line", R"({"type":"error","message":"overloaded"})",
       gives({Failed{"claude_error", "overloaded"}}),
       gives({Failed{"codebuddy_error", "overloaded"}})},
      {"error line without message", R"({"type":"error","error":{"code":1}})",
       fails("事件缺少或无效 message"), fails("事件缺少或无效 message")},
      {"error message of 1025 bytes", R"({"type":"error","message":")" + long_message + "\"}",
       gives({Failed{"claude_error", repeat("m", 1024)}}),
       gives({Failed{"codebuddy_error", repeat("m", 1024)}})},
      {"permission with a numeric id",
       R"({"type":"permission","id":7,"action":"shell","target":"ls"})",
       gives({approval(7, "shell", "ls")}), gives({approval(7, "shell", "ls")})},
      {"permission with a text id",
       R"({"type":"permission","id":"7","action":"shell","target":"ls"})",
       gives({approval(std::nullopt, "shell", "ls")}),
       gives({approval(std::nullopt, "shell", "ls")})},
      {"permission with id 0", R"({"type":"permission","id":0,"action":"shell","target":"ls"})",
       gives({approval(0, "shell", "ls")}), gives({approval(0, "shell", "ls")})},
      {"permission with a negative id",
       R"({"type":"permission","id":-1,"action":"a","target":"t"})",
       gives({approval(std::nullopt, "a", "t")}), gives({approval(std::nullopt, "a", "t")})},
      {"permission without target", R"({"type":"permission","id":7,"action":"shell"})",
       fails("事件缺少或无效 target"), fails("事件缺少或无效 target")},
      {"permission action of 1025 bytes",
       R"({"type":"permission","action":")" + long_message + R"(","target":"t"})",
       fails("action 超过元数据长度限制"), fails("action 超过元数据长度限制")},
  });
}

// Uses lines far beyond ordinary size or depth to show that decoding still ends in a value the
// caller can handle.
TEST(StreamJsonDecode, HostileLinesEndInAnErrorOrBoundedEvents) {
  // A tool input of several MiB becomes one bounded input.
  const std::string big =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"content":")" +
      repeat("x", 6 << 20) + "\"}}]}}";
  const auto decoded = claude_code::decode(big);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Must stop the test on a mismatch, since front() on an empty list is undefined.
  ASSERT_EQ(decoded->size(), 1U);
  const auto& call = std::get<ToolCall>(decoded->front());
  // The cut counts the whole compact text, not just the long value: the opening {"content":" takes
  // 12 characters, so 588 of the x's fit into 600. The closing quote and brace are lost, so a cut
  // input is no longer valid JSON.
  EXPECT_EQ(call.input, R"({"content":")" + repeat("x", 588) + "\u2026");

  // Nesting past the reader's limit is refused by the reader, not by the stack.
  const std::string deep =
      R"({"type":"user","message":)" + repeat("[", 200) + repeat("]", 200) + "}";
  // Two hundred arrays inside the outer object. Both agents must refuse the line in the same way.
  for (const auto& result : {claude_code::decode(deep), codebuddy::decode(deep)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, adapter::AdapterErrorKind::kInvalidOutput);
    // Only the start of the message is compared, which leaves the position where the reader gave
    // up open.
    EXPECT_TRUE(result.error().message.starts_with("提供商输出不是有效 JSON（category=Syntax"))
        << result.error().message;
  }
}

// The result has two kinds of nothing: nullopt means there is no content array, and an empty list
// means there is one but it holds no events. Callers need the difference to know whether to fall
// back to another field.
TEST(StreamJsonContent, AbsentOnlyWithoutAContentArray) {
  // Text that is not JSON also counts as having no array here, where decode would return an error.
  EXPECT_EQ(content_of(claude_code::kDialect, "not json", "user").value(), std::optional<Events>());
  // The content is present but is an object, which is treated like a missing one.
  EXPECT_EQ(content_of(codebuddy::kDialect, R"({"message":{"content":{}}})", "assistant").value(),
            std::optional<Events>());
  EXPECT_EQ(content_of(claude_code::kDialect, R"({"message":{"content":[]}})", "assistant").value(),
            std::optional<Events>(Events{}));
  // The role is the argument, not the message's own role.
  const std::string line =
      R"({"message":{"role":"assistant","content":[{"type":"tool_result","content":"x"}]}})";
  // The same line is read under both roles. A tool result belongs to the user role, so it appears
  // here and is left out below, whatever role the message names.
  EXPECT_EQ(content_of(codebuddy::kDialect, line, "user").value(),
            std::optional<Events>(Events{ToolResult{"工具", "x"}}));
  EXPECT_EQ(content_of(codebuddy::kDialect, line, "assistant").value(),
            std::optional<Events>(Events{}));
}

// Pins both sides of the limit: 600 characters pass unchanged, and 601 lose the last one and gain
// an ellipsis, so a cut text is longer than the limit by that mark. Strings come out without
// quotes, other values as JSON with sorted keys.
TEST(StreamJsonCompact, StringsBareCutAt600) {
  EXPECT_EQ(compact(json::Json(repeat("a", 600))), repeat("a", 600));
  EXPECT_EQ(compact(json::Json(repeat("a", 601))), repeat("a", 600) + "\u2026");
  EXPECT_EQ(compact(json::Json(nullptr)), "null");
  EXPECT_EQ(compact(*json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace dravon::providers::stream_json
