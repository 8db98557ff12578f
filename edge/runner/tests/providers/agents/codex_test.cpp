/*
 * Checks the Codex script builders and the decoder that turns one app-server line into events. The
 * script tests compare whole scripts byte for byte and fill their placeholders. The decoder tests
 * are tables: helpers build a message, and check compares its events or its error. The recorded
 * tests play captured conversations through a ParseState, which adds what a single line cannot
 * show, namely the answers with their ids and the rule for what may follow an ending.
 */
#include "providers/agents/codex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "providers/agent_environment.hpp"
#include "providers/json_rpc.hpp"
#include "providers/output_parser.hpp"
#include "providers/printers.hpp"
#include "providers/text_rules.hpp"
#include "testing/agent_fixtures.hpp"

namespace dravon::providers::codex {
namespace {

using namespace adapter;

// Carries id 1; the thread request has id 2 and the turn request id 3, and the recorded
// conversations check that the answers come back under these ids.
constexpr std::string_view kLine1 =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Dravon Runner","version":"1"}}})";
// A notification: it has no id, so no answer is to be expected for it.
constexpr std::string_view kLine2 = R"({"jsonrpc":"2.0","method":"initialized"})";

std::vector<std::string> lines_of(const std::string& script) {
  std::vector<std::string> lines;
  std::istringstream in(script);
  // A script that ends in a newline gives no empty last line, so four messages make four elements.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CodexScripts, ArgumentsNeverCarryTheModel) {
  const std::vector<std::string> expected{"app-server", "--listen", "stdio://"};
  // The model, even an empty one, and the thread id leave the arguments alone; the thread id
  // travels in the script on stdin instead.
  for (const char* model : {"default", "gpt-5", ""}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(start(model, "exec-1"), expected);
    EXPECT_EQ(resume(model, "thread-1"), expected);
  }
}

TEST(CodexScripts, StartAndResumeScriptsAreByteExact) {
  const std::string prompt = "say \"hi\" \\ then\nstop 完成";
  // Escaped by hand, so the encoder is compared with a literal and not with its own output.
  const std::string escaped_prompt = R"(say \"hi\" \\ then\nstop 完成)";
  const std::string line4 =
      R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"__DRAVON_SESSION_ID__","input":[{"type":"text","text":")" +
      escaped_prompt +
      R"("}],"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}}})";
  struct Case {
    const char* name;
    std::string script;
    std::string line3;
  };
  const std::vector<Case> cases{
      {"start", start_input(prompt, "exec-1"),
       R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","sandbox":"workspace-write"}})"},
      // The resume opens with the client's name too: the app-server refuses an initialize
      // without it.
      {"resume", resume_input("th\"1\\", "exec-1", prompt),
       R"({"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"threadId":"th\"1\\","approvalPolicy":"on-request","sandbox":"workspace-write"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.script, std::string(kLine1) + "\n" + std::string(kLine2) + "\n" + c.line3 + "\n" +
                            line4 + "\n");
    const auto lines = lines_of(c.script);
    // The newline inside the prompt must stay an escape; written raw it would make a fifth line
    // and cut the turn request in two.
    ASSERT_EQ(lines.size(), 4U);
    for (const std::string& line : lines) EXPECT_TRUE(json::parse(line)) << line;
    EXPECT_EQ((*json::parse(lines[3]))["params"]["input"][0]["text"], prompt);
  }
}

// What a decoded line must give: its events, or the one error's message.
struct Case {
  std::string name;
  std::string line;
  // An empty list without an error means the line decodes to nothing, which is not the same as one
  // Ignored event: settings without a model give no event, an unknown notification gives Ignored.
  std::vector<ProviderEvent> events;
  std::string error = {};  // empty: the line decodes
};

// A fatal assertion leaves this function, so the cases behind a failing one in the table are not
// run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded) << "decoded to " << decoded->size() << " events";
      // The error is compared as a whole, kind and message, so a case's text has to match exactly.
      EXPECT_EQ(decoded.error(), AdapterError::invalid_output(c.error));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.events);
  }
}

// The decoder has to accept messages without a jsonrpc member, so none is written.
std::string notification(std::string_view method, const json::Json& params) {
  return json::dump_compact(json::Json{{"method", method}, {"params", params}});
}

// Puts `fields` under params.item, where item/started and item/completed carry the thing they
// report.
std::string item(std::string_view method, const json::Json& fields) {
  return notification(method, {{"item", fields}});
}

// Builds the expected event with the shared approval builders and adds `detail` as option_id
// afterwards, since neither call is given it.
ProviderEvent approval_event(std::string action, std::string target,
                             std::optional<std::uint64_t> id,
                             std::optional<std::string> detail = std::nullopt) {
  // Asks whether there is an id, not whether it is nonzero: id 0 takes the first branch.
  auto event = id ? approval_with_id(std::move(action), std::move(target), *id)
                  : approval(std::move(action), std::move(target));
  std::get<Approval>(*event).option_id = std::move(detail);
  return *event;
}

TEST(CodexScripts, APromptSpellingAPlaceholderReachesTheAgentUnchanged) {
  // The prompt spells out the very names that are replaced later. For it to survive, the script
  // has to write them in a form that the replacement does not match but that parses back to the
  // same text.
  const std::string prompt = "__DRAVON_MCP_SERVERS__ in __DRAVON_WORKSPACE__ __DRAVON_SESSION_ID__";
  for (const std::string& script : {start_input(prompt, "e"), resume_input("t-1", "e", prompt)}) {
    SCOPED_TRACE(script);
    // Fills the placeholders one after another, so each step works on the text the one before it
    // returned.
    std::string filled = substitute_workspace(substitute_mcp_servers(script, {}), "/w");
    replace_all(filled, kSessionIdPlaceholder, "t-2");
    // Finds the last line: the search starts just before the closing newline. In `a\nbc\n`, of
    // size 5, it starts at 3 and finds 1; the line is then the 2 characters from position 2, `bc`.
    const std::size_t last = filled.rfind('\n', filled.size() - 2);
    const auto turn = json::parse(filled.substr(last + 1, filled.size() - last - 2));
    ASSERT_TRUE(turn);
    EXPECT_EQ((*turn)["params"]["input"][0]["text"], prompt);
    // The real placeholder in threadId is filled, though it stands on the same line as the prompt.
    EXPECT_EQ((*turn)["params"]["threadId"], "t-2");
  }
}

TEST(CodexDecode, MessagesAndTheirEvents) {
  // One character over the metadata bound of 1024.
  const std::string long_name(1025, 'x');
  // The thread id may stand in params.thread.id, in params.id or, when params are absent, in the
  // message itself. A willRetry of boolean true makes an error a retry; the text `true` leaves it
  // a failure. Lengths are handled in two ways: an id or a code of 1025 characters is refused,
  // while a failure's message is cut to 1024, so the failure is still reported. A completed turn
  // is judged by its status, and one without a status counts as completed.
  check({
      {"not JSON", "{\"method\":", {}, "提供商输出不是有效 JSON"},
      {"nested past the reader's limit",
       std::string(200, '[') + std::string(200, ']'),
       {},
       "提供商输出不是有效 JSON"},
      {"no method", R"({"params":{}})", {}, "事件缺少或无效 method"},
      {"empty method", R"({"method":""})", {}, "事件缺少或无效 method"},
      {"method of another kind", R"({"method":7})", {}, "事件缺少或无效 method"},
      {"unknown notification",
       notification("account/rateLimits/updated", {{"rateLimits", {}}}),
       {Ignored{}}},
      {"thread id", notification("thread/started", {{"thread", {{"id", "t1"}}}}), {Started{"t1"}}},
      {"bare id", notification("thread/started", {{"id", "t2"}}), {Started{"t2"}}},
      {"message itself when params are absent",
       R"({"method":"thread/started","id":"t3"})",
       {Started{"t3"}}},
      {"no thread id",
       notification("thread/started", {{"thread", {}}}),
       {},
       "事件缺少或无效 thread.id"},
      {"thread id too long",
       notification("thread/started", {{"id", long_name}}),
       {},
       "session 超过元数据长度限制"},
      {"text delta",
       notification("item/agentMessage/delta", {{"delta", "hi\n"}}),
       {Output{"hi\n"}}},
      {"empty text delta",
       notification("item/agentMessage/delta", {{"delta", ""}}),
       {},
       "事件缺少或无效 delta"},
      {"reasoning delta",
       notification("item/reasoning/summaryTextDelta", {{"delta", "hmm"}}),
       {Thinking{"hmm"}}},
      {"reasoning delta of another kind",
       notification("item/reasoning/summaryTextDelta", {{"delta", 1}}),
       {},
       "事件缺少或无效 delta"},
      {"error retried", notification("error", {{"willRetry", true}}), {Ignored{}}},
      {"error given up",
       notification("error", {{"willRetry", false}, {"error", {{"message", "down"}}}}),
       {Failed{"codex_error", "down"}}},
      {"error whose retry flag is text",
       notification("error", {{"willRetry", "true"}, {"error", {{"message", "down"}}}}),
       {Failed{"codex_error", "down"}}},
      {"error without message",
       notification("error", {{"error", {}}}),
       {},
       "事件缺少或无效 error.message"},
      {"turn failed",
       notification("turn/failed", {{"message", "no"}}),
       {Failed{"codex_turn_failed", "no"}}},
      {"turn failed, code true",
       notification("turn/failed", {{"code", true}, {"message", "no"}}),
       {Failed{"true", "no"}}},
      {"turn failed, empty code",
       notification("turn/failed", {{"code", ""}, {"message", "no"}}),
       {Failed{"", "no"}}},
      {"turn failed without message",
       notification("turn/failed", {{"code", "x"}}),
       {},
       "事件缺少或无效 message"},
      {"turn failed, code too long",
       notification("turn/failed", {{"code", long_name}, {"message", "no"}}),
       {},
       "code 超过元数据长度限制"},
      // The agent's failure stays a failure, its text cut to the metadata bound.
      {"turn failed, message too long",
       notification("turn/failed", {{"message", long_name}}),
       {Failed{"codex_turn_failed", long_name.substr(0, 1024)}}},
      {"turn completed", notification("turn/completed", {{"turn", {{"id", "u1"}}}}), {Completed{}}},
      {"turn completed, no params", R"({"method":"turn/completed"})", {Completed{}}},
      {"turn interrupted",
       notification("turn/completed", {{"turn", {{"status", "interrupted"}}}}),
       {Failed{"codex_turn_interrupted", "Codex turn interrupted"}}},
      {"turn failed at completion",
       notification("turn/completed",
                    {{"turn", {{"status", "failed"}, {"error", {{"message", "quota"}}}}}}),
       {Failed{"codex_turn_failed", "quota"}}},
      {"turn still running",
       notification("turn/completed", {{"turn", {{"status", "inProgress"}}}}),
       {Ignored{}}},
      {"settings without model",
       notification("thread/settings/updated", {{"threadSettings", {}}}),
       {}},
      {"turn usage",
       notification("turn/usage", {{"inputTokens", 3}, {"outputTokens", 2}}),
       {Usage{std::nullopt, 3, 2, 0, 0, 0}}},
      {"turn usage all zero", R"({"method":"turn/usage"})", {Usage{}}},
      {"turn usage of the wrong kind",
       notification("turn/usage", {{"inputTokens", "12"}}),
       {},
       "用量字段 inputTokens 类型无效"},
  });
}

TEST(CodexDecode, SelectedModel) {
  const auto settings = [](const json::Json& model) {
    return notification("thread/settings/updated", {{"threadSettings", {{"model", model}}}});
  };
  const std::string at_limit(160, 'm');
  // `模` takes three bytes in UTF-8, so 53 of them are 159 bytes and one more `m` reaches the limit
  // of 160, while 54 are 162 and too long. Counted as characters, all of these would fit.
  const auto wide = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "模";
    return text;
  };
  // Blanks and the tab at the ends are trimmed, but a control character inside a name is refused,
  // and so is a name that trimming leaves empty. Null gives neither event nor error. In the
  // escapes \x07 and \x7f the following `-` matters: it is no hex digit and so ends the escape.
  check({
      {"trimmed", settings("  gpt-5\t"), {Model{"gpt-5"}}},
      {"160 bytes", settings(at_limit), {Model{at_limit}}},
      {"161 bytes", settings(at_limit + "m"), {}, "Codex 模型名称无效"},
      // Counted in bytes, not characters.
      {"160 bytes of characters", settings(wide(53) + "m"), {Model{wide(53) + "m"}}},
      {"162 bytes of characters", settings(wide(54)), {}, "Codex 模型名称无效"},
      {"blank", settings("   "), {}, "Codex 模型名称无效"},
      {"control character inside", settings("gpt\x07-5"), {}, "Codex 模型名称无效"},
      {"C1 control inside", settings("gpt\u0085-5"), {}, "Codex 模型名称无效"},
      {"DEL inside", settings("gpt\x7f-5"), {}, "Codex 模型名称无效"},
      {"a number is its text", settings(5), {Model{"5"}}},
      {"null is no model", settings(nullptr), {}},
  });
}

TEST(CodexDecode, Items) {
  const std::string huge(3U << 20U, 'a');
  // The text before the first `a` is 9 characters long, and 9 + 3991 = 4000, the limit. The
  // ellipsis comes on top of it.
  const std::string cut_huge = std::string("{\"data\":\"") + std::string(3991, 'a') + "…";
  // A completed command keeps only some members, so cwd is dropped. Members absent from a result
  // are left out, but absent tool arguments show as null. A tool without a name falls back to
  // mcp/unknown, which is why a server name of 1020 characters is too long: with /unknown it makes
  // 1028, past 1024. An error's message replaces the result if it is text; with the number 5
  // there, the result is shown. A plan is reported on completion and Ignored when it starts.
  check({
      {"no item", notification("item/started", {{"threadId", "t"}}), {Ignored{}}},
      {"no type", item("item/started", {{"id", "i"}}), {}, "事件缺少或无效 type"},
      {"empty type", item("item/completed", {{"type", ""}}), {}, "事件缺少或无效 type"},
      {"command started",
       item("item/started", {{"type", "commandExecution"}, {"command", "ls"}}),
       {ToolCall{"terminal", "ls", std::nullopt}}},
      {"command without command",
       item("item/started", {{"type", "commandExecution"}}),
       {},
       "事件缺少或无效 command"},
      {"command completed",
       item("item/completed", {{"type", "commandExecution"},
                               {"command", "ls"},
                               {"status", "completed"},
                               {"exitCode", 0},
                               {"aggregatedOutput", "a\n"},
                               {"cwd", "/w"}}),
       {ToolResult{"terminal", R"({"aggregatedOutput":"a\n","exitCode":0,"status":"completed"})"}}},
      {"file change started",
       item("item/started", {{"type", "fileChange"}, {"changes", "abc"}}),
       {ToolCall{"apply_patch", "\"abc\"", std::nullopt}}},
      {"file change without changes",
       item("item/started", {{"type", "fileChange"}}),
       {ToolCall{"apply_patch", "null", std::nullopt}}},
      {"file change completed",
       item("item/completed",
            {{"type", "fileChange"}, {"changes", {{{"path", "a"}}}}, {"status", "completed"}}),
       {ToolResult{"apply_patch", R"({"changes":[{"path":"a"}],"status":"completed"})"}}},
      {"tool of a server",
       item("item/started",
            {{"type", "mcpToolCall"}, {"server", "srv"}, {"tool", "t"}, {"arguments", {{"a", 1}}}}),
       {ToolCall{"srv/t", R"({"a":1})", std::nullopt}}},
      {"tool of a namespace",
       item("item/started", {{"type", "mcpToolCall"}, {"namespace", "ns"}, {"tool", "t"}}),
       {ToolCall{"ns/t", "null", std::nullopt}}},
      {"tool without names",
       item("item/started", {{"type", "mcpToolCall"}}),
       {ToolCall{"mcp/unknown", "null", std::nullopt}}},
      {"tool name too long",
       item("item/started", {{"type", "mcpToolCall"}, {"server", std::string(1020, 's')}}),
       {},
       "tool 超过元数据长度限制"},
      {"tool input of several MiB",
       item("item/started", {{"type", "mcpToolCall"}, {"arguments", {{"data", huge}}}}),
       {ToolCall{"mcp/unknown", cut_huge, std::nullopt}}},
      {"tool failed",
       item("item/completed",
            {{"type", "mcpToolCall"}, {"error", {{"message", "boom"}}}, {"result", "r"}}),
       {ToolResult{"mcp/unknown", "boom"}}},
      {"tool result",
       item("item/completed",
            {{"type", "mcpToolCall"}, {"error", {{"message", 5}}}, {"result", {{"ok", true}}}}),
       {ToolResult{"mcp/unknown", R"({"ok":true})"}}},
      {"dynamic tool",
       item("item/started", {{"type", "dynamicToolCall"}, {"tool", "x"}}),
       {ToolCall{"tool/x", "null", std::nullopt}}},
      {"dynamic tool completed",
       item(
           "item/completed",
           {{"type", "dynamicToolCall"}, {"success", true}, {"contentItems", json::Json::array()}}),
       {ToolResult{"tool/unknown", R"({"contentItems":[],"success":true})"}}},
      {"web search",
       item("item/started", {{"type", "webSearch"}, {"query", "q"}, {"action", {{"t", "s"}}}}),
       {ToolCall{"web_search", R"({"action":{"t":"s"},"query":"q"})", std::nullopt}}},
      {"web search completed without members",
       item("item/completed", {{"type", "webSearch"}}),
       {ToolResult{"web_search", "{}"}}},
      {"image view",
       item("item/started", {{"type", "imageView"}, {"path", "a.png"}}),
       {ToolCall{"view_image", "a.png", std::nullopt}}},
      {"image view without path",
       item("item/started", {{"type", "imageView"}}),
       {ToolCall{"view_image", "", std::nullopt}}},
      {"image generated",
       item("item/completed", {{"type", "imageGeneration"}, {"result", "b64"}, {"status", "ok"}}),
       {ToolResult{"image_generation", R"({"result":"b64","status":"ok"})"}}},
      {"sleep",
       item("item/started", {{"type", "sleep"}, {"durationMs", 1500}}),
       {ToolCall{"wait", "1500", std::nullopt}}},
      {"sleep completed",
       item("item/completed", {{"type", "sleep"}, {"durationMs", 1500}}),
       {ToolResult{"wait", R"({"durationMs":1500})"}}},
      {"collaboration with a prompt",
       item("item/started", {{"type", "collabAgentToolCall"}, {"tool", "spawn"}, {"prompt", "p"}}),
       {ToolCall{"collaboration/spawn", "p", std::nullopt}}},
      {"collaboration with receivers",
       item("item/started", {{"type", "collabAgentToolCall"}, {"receiverThreadIds", {"t1"}}}),
       {ToolCall{"collaboration/agent", R"(["t1"])", std::nullopt}}},
      {"collaboration completed",
       item("item/completed", {{"type", "collabAgentToolCall"}, {"agentsStates", {{"a", 1}}}}),
       {ToolResult{"collaboration/agent", R"({"agentsStates":{"a":1}})"}}},
      {"plan started", item("item/started", {{"type", "plan"}, {"text", "x"}}), {Ignored{}}},
      {"plan completed",
       item("item/completed", {{"type", "plan"}, {"text", "1. do"}}),
       {Plan{"1. do"}}},
      {"plan completed without text",
       item("item/completed", {{"type", "plan"}}),
       {},
       "事件缺少或无效 text"},
      {"agent message completed",
       item("item/completed", {{"type", "agentMessage"}, {"text", "t"}}),
       {Ignored{}}},
      {"reasoning completed", item("item/completed", {{"type", "reasoning"}}), {Ignored{}}},
      {"user message started", item("item/started", {{"type", "userMessage"}}), {Ignored{}}},
  });
}

TEST(CodexDecode, CompactionCutsAtItsLimitWithStringsQuoted) {
  // Pairs an item type with the member that becomes its input and with the limit in characters,
  // which is 4000 for changes and arguments but 256 for a sleep's duration.
  struct Limit {
    const char* type;
    const char* member;
    std::size_t limit;
  };
  for (const Limit& l : {Limit{"fileChange", "changes", 4000}, Limit{"sleep", "durationMs", 256},
                         Limit{"mcpToolCall", "arguments", 4000}}) {
    SCOPED_TRACE(l.type);
    // The quotes count: limit - 2 characters fill the limit exactly, one more is cut.
    for (const std::size_t length : {l.limit - 2, l.limit - 1}) {
      const std::string text(length, 'x');
      // A string is used even for durationMs: its length is easy to set, and its quotes show that
      // the value is written as JSON.
      const auto decoded = decode(item("item/started", {{"type", l.type}, {l.member, text}}));
      ASSERT_TRUE(decoded);
      const auto& call = std::get<ToolCall>(decoded->at(0));
      const std::string quoted = "\"" + text + "\"";
      // For a limit of 256, 254 characters make 256 with their quotes and stay whole; 255 make
      // 257, so the first 256 are kept, the closing quote is lost and the ellipsis is added.
      EXPECT_EQ(call.input, length + 2 <= l.limit ? quoted : quoted.substr(0, l.limit) + "…");
    }
  }
  // Results: 7000 characters for a tool's result, characters not bytes.
  std::string result;
  // `é` is two bytes in UTF-8, so the result is 14000 bytes; a limit counted in bytes would cut it
  // far earlier.
  for (int i = 0; i < 7000; ++i) result += "é";
  const auto decoded =
      decode(item("item/completed", {{"type", "mcpToolCall"}, {"result", result}}));
  ASSERT_TRUE(decoded);
  // The opening quote is the first of the 7000 characters, which leaves 6999 for `é`: 6999 * 2 =
  // 13998 bytes of the result.
  EXPECT_EQ(std::get<ToolResult>(decoded->at(0)).output, "\"" + result.substr(0, 6999 * 2) + "…");
}

TEST(CodexDecode, PlanAndTokenUsage) {
  // `total` is always 99 here, so reading it in place of `last` would show up as a wrong count.
  const auto usage_line = [](const json::Json& last) {
    return notification("thread/tokenUsage/updated",
                        {{"tokenUsage", {{"total", {{"inputTokens", 99}}}, {"last", last}}}});
  };
  // In a plan, a blank explanation is dropped, a step without text is skipped and a step without a
  // status counts as pending; an empty plan is Ignored and gives no Plan. In usage, a `last` that
  // is null counts as zeros, while a missing one is an error. Counts go up to
  // 18446744073709551615, the largest 64-bit value; one more is refused and not rounded or
  // wrapped. A count given as text gets a different message from one that is fractional or
  // negative.
  check({
      {"blank explanation, step without status",
       notification("turn/plan/updated", {{"explanation", "  "}, {"plan", {{{"step", "build"}}}}}),
       {Plan{"- [pending] build"}}},
      {"explanation and steps",
       notification("turn/plan/updated", {{"explanation", "why"},
                                          {"plan",
                                           {{{"step", "a"}, {"status", "completed"}},
                                            {{"status", "pending"}},
                                            {{"step", "b"}, {"status", "inProgress"}}}}}),
       {Plan{"why\n- [completed] a\n- [inProgress] b"}}},
      {"empty plan",
       notification("turn/plan/updated", {{"plan", json::Json::array()}}),
       {Ignored{}}},
      {"plan of another kind", notification("turn/plan/updated", {{"plan", "a"}}), {Ignored{}}},
      {"counts",
       usage_line({{"inputTokens", 10}, {"outputTokens", 5}}),
       {Usage{std::nullopt, 10, 5, 0, 0, 0}}},
      {"cached",
       usage_line({{"inputTokens", 11}, {"outputTokens", 7}, {"cachedInputTokens", 3}}),
       {Usage{std::nullopt, 11, 7, 3, 0, 0}}},
      {"all zero", usage_line(json::Json::object()), {Usage{}}},
      {"last that is no object", usage_line(nullptr), {Usage{}}},
      {"largest count",
       usage_line(json::parse(R"({"inputTokens":18446744073709551615})").value()),
       {Usage{std::nullopt, 18446744073709551615ULL, 0, 0, 0, 0}}},
      {"count beyond 64 bits",
       R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"outputTokens":18446744073709551616}}}})",
       {},
       "Codex 用量字段 outputTokens 必须是非负整数"},
      {"fractional count",
       usage_line({{"inputTokens", 1.5}}),
       {},
       "Codex 用量字段 inputTokens 必须是非负整数"},
      {"negative count",
       usage_line({{"cachedInputTokens", -1}}),
       {},
       "Codex 用量字段 cachedInputTokens 必须是非负整数"},
      {"count as text",
       usage_line({{"inputTokens", "12"}}),
       {},
       "Codex 用量字段 inputTokens 类型无效"},
      {"no last counts",
       notification("thread/tokenUsage/updated", {{"tokenUsage", {}}}),
       {},
       "Codex 用量通知缺少 tokenUsage.last"},
  });
}

TEST(CodexDecode, ApprovalRequests) {
  const auto request = [](const json::Json& id, std::string_view method, const json::Json& params) {
    json::Json message{{"method", method}, {"params", params}};
    // A null id leaves the member out, so a case can also describe a request that has no id at
    // all.
    if (!id.is_null()) message["id"] = id;
    return json::dump_compact(message);
  };
  constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
  constexpr std::string_view kFile = "item/fileChange/requestApproval";
  constexpr std::string_view kPermissions = "item/permissions/requestApproval";
  // 900 characters make the JSON longer than the 800 that an approval's target shows, so the cut
  // text and the whole text can be told apart.
  const json::Json permissions{{"network", {{"enabled", true}}},
                               {"fileSystem", {{"write", {std::string(900, 'p')}}}}};
  const std::string permissions_json = json::dump_compact(permissions);
  // A command or a grantRoot is shown in preference to the reason, and approval_required if
  // nothing is named. For permissions a reason that is not blank wins and is left untrimmed;
  // otherwise their JSON is shown, cut to 800 characters. option_id keeps that JSON whole, because
  // a granting answer repeats it, and stays empty when there is no id to answer. An id counts only
  // as a non-negative integer: the text 5, -1 and 5.0 still give the approval, but without an id.
  check({
      {"command, nothing named",
       request(5, kCommand, json::Json::object()),
       {approval_event("command_execution", "approval_required", 5)}},
      {"id as text carries no id",
       request("5", kCommand, json::Json::object()),
       {approval_event("command_execution", "approval_required", std::nullopt)}},
      {"id 0 is an id",
       request(0, kCommand, {{"command", "rm x"}, {"reason", "r"}}),
       {approval_event("command_execution", "rm x", 0)}},
      {"negative id",
       request(-1, kCommand, {{"reason", "outside"}}),
       {approval_event("command_execution", "outside", std::nullopt)}},
      {"fractional id",
       request(5.0, kCommand, {{"reason", "outside"}}),
       {approval_event("command_execution", "outside", std::nullopt)}},
      {"file change",
       request(6, kFile, {{"grantRoot", "/w"}, {"reason", "r"}}),
       {approval_event("file_change", "/w", 6)}},
      {"file change with reason",
       request(6, kFile, {{"reason", "r"}}),
       {approval_event("file_change", "r", 6)}},
      {"permissions",
       request(9, kPermissions, {{"permissions", permissions}}),
       {approval_event("additional_permissions", permissions_json.substr(0, 800) + "…", 9,
                       permissions_json)}},
      {"permissions with a blank reason",
       request(9, kPermissions, {{"reason", " \n"}, {"permissions", {{"a", 1}}}}),
       {approval_event("additional_permissions", R"({"a":1})", 9, R"({"a":1})")}},
      {"permissions with a reason",
       request(9, kPermissions, {{"reason", " need net "}, {"permissions", {{"a", 1}}}}),
       {approval_event("additional_permissions", " need net ", 9, R"({"a":1})")}},
      {"permissions without id",
       request(nullptr, kPermissions, {{"permissions", {{"a", 1}}}}),
       {approval_event("additional_permissions", R"({"a":1})", std::nullopt)}},
      {"permissions that are null",
       request(9, kPermissions, {{"permissions", nullptr}}),
       {approval_event("additional_permissions", "null", 9, "null")}},
      {"no permissions",
       request(9, kPermissions, {{"reason", "r"}}),
       {},
       "Codex 附加权限请求缺少 permissions"},
  });
}

// The output lines of a recorded conversation, in order.
std::vector<std::string> recorded_output(const std::string& name) {
  std::ifstream file(dravon::testing::agent_fixture_path("codex/" + name));
  EXPECT_TRUE(file) << name;
  std::vector<std::string> lines;
  for (std::string text; std::getline(file, text);) {
    const auto record = json::parse(text);
    EXPECT_TRUE(record) << text;
    // Each record wraps one line with its direction; the agent's output is marked `out`, and
    // `line` holds the message as text, still to be decoded. Records with another direction are
    // skipped. A record that does not parse is reported above and left out, and the rest is still
    // read.
    if (record && (*record)["dir"] == "out") lines.push_back((*record)["line"].get<std::string>());
  }
  return lines;
}

// Feeds the lines through the framework's reader with this decoder, as a run does.
std::expected<ParseResult, AdapterError> read_recorded(const std::vector<std::string>& lines) {
  ParseState state;
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  // All lines go in as one chunk, so what follows an ending is judged within the same read.
  return state.parse(decode, ParseMode::kJsonLines, false, bytes);
}

TEST(CodexRecorded, RealConversationsDecode) {
  struct Recording {
    const char* file;
    std::string thread;
  };
  for (const Recording& r :
       {Recording{"app-server-text.jsonl", "01a26a81-ad7e-76c0-a71a-ace970d0f92a"},
        Recording{"app-server-tool.jsonl", "01a26a81-a947-7de0-98ec-54abe114980d"},
        Recording{"app-server-approval.jsonl", "01a26a81-b0d1-7380-83cd-c8deedc2b83a"}}) {
    SCOPED_TRACE(r.file);
    const auto read = read_recorded(recorded_output(r.file));
    ASSERT_TRUE(read) << read.error().text();
    // The three answers are consumed; the thread's answer names the thread.
    ASSERT_EQ(read->responses.size(), 3U);
    // The answer to initialize names no thread; the second answer does.
    EXPECT_EQ(read->responses[0], (RpcResponse{1, std::nullopt}));
    EXPECT_EQ(read->responses[1], (RpcResponse{2, r.thread}));
    EXPECT_EQ(read->responses[2].id, 3U);
    const auto& events = read->events;
    ASSERT_GE(events.size(), 5U);
    // configWarning and remoteControl/status/changed come before the thread's answer.
    EXPECT_EQ(events[0], ProviderEvent(Ignored{}));
    EXPECT_EQ(events[1], ProviderEvent(Ignored{}));
    EXPECT_EQ(events[2], ProviderEvent(Model{"gpt-6.2-sol"}));
    EXPECT_EQ(events[3], ProviderEvent(Started{r.thread}));
    EXPECT_EQ(events.back(), ProviderEvent(Completed{}));

    std::vector<ProviderEvent> shown;
    for (const ProviderEvent& event : events) {
      if (!std::holds_alternative<Ignored>(event)) shown.push_back(event);
    }
    // Deltas are joined before comparing, so the test does not depend on where the agent cut its
    // text.
    std::string text;
    for (const ProviderEvent& event : shown) {
      if (const auto* out = std::get_if<Output>(&event)) text += out->text;
    }
    EXPECT_EQ(
        text,
        "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已完成：proof 已写入\nDRAVON_RESULT: SUCCEEDED");
    // The argument serves only for its type: count(Usage{}) counts the events holding a Usage,
    // whatever its numbers.
    const auto count = [&shown](auto probe) {
      return std::count_if(shown.begin(), shown.end(), [&](const ProviderEvent& e) {
        return std::holds_alternative<decltype(probe)>(e);
      });
    };
    // string_view makes this a comparison of characters; two char pointers would be compared by
    // address.
    const bool tool = std::string_view(r.file) != "app-server-text.jsonl";
    EXPECT_EQ(count(ToolCall{}), tool ? 1 : 0);
    EXPECT_EQ(count(ToolResult{}), tool ? 1 : 0);
    EXPECT_EQ(count(Thinking{}), tool ? 0 : 1);
    EXPECT_EQ(count(Usage{}), tool ? 2 : 1);
    EXPECT_EQ(count(Approval{}), std::string_view(r.file) == "app-server-approval.jsonl" ? 1 : 0);
  }
}

TEST(CodexRecorded, ToolApprovalAndUsageLines) {
  const auto lines = recorded_output("app-server-approval.jsonl");
  std::vector<ProviderEvent> shown;
  for (const std::string& line : lines) {
    const auto value = json::parse(line);
    ASSERT_TRUE(value);
    // Lines without a method are answers to the client's requests. The reader consumes those
    // itself, and decode alone would refuse them for the missing method.
    if (!value->contains("method")) continue;
    const auto decoded = decode(line);
    ASSERT_TRUE(decoded) << line << ": " << decoded.error().text();
    for (const ProviderEvent& event : *decoded) {
      if (std::holds_alternative<ToolCall>(event) || std::holds_alternative<ToolResult>(event) ||
          std::holds_alternative<Approval>(event) || std::holds_alternative<Usage>(event)) {
        shown.push_back(event);
      }
    }
  }
  const std::string command = "/bin/bash -lc 'echo ok > proof.txt; id -u > /var/Users/dev/work'";
  // A call, its approval, its result and two usage messages; the approval comes after the call was
  // announced.
  ASSERT_EQ(shown.size(), 5U);
  EXPECT_EQ(shown[0], ProviderEvent(ToolCall{"terminal", command, std::nullopt}));
  // The request carries id 0, which is answered like any other.
  EXPECT_EQ(shown[1], approval_event("command_execution", command, 0));
  // aggregatedOutput is null but present, so it is kept; only absent members are left out.
  EXPECT_EQ(shown[2],
            ProviderEvent(ToolResult{
                "terminal",
                R"({"aggregatedOutput":null,"durationMs":0,"exitCode":0,"status":"completed"})"}));
  EXPECT_EQ(shown[3], ProviderEvent(Usage{std::nullopt, 11, 7, 3, 0, 0}));
}

// The whole output in one read, as a poll finds it when the failed turn's completion follows
// the error 12 ms later: the error's text is the run's ending.
TEST(CodexRecorded, ModelFailureAfterRetries) {
  const auto read = read_recorded(recorded_output("app-server-error500-retries.jsonl"));
  ASSERT_TRUE(read) << read.error().text();
  std::vector<ProviderEvent> failures;
  for (const ProviderEvent& event : read->events) {
    if (std::holds_alternative<Failed>(event)) failures.push_back(event);
  }
  // Five retries are nothing to report; the given-up error ends the run.
  EXPECT_EQ(failures, (std::vector<ProviderEvent>{Failed{
                          "codex_error",
                          "We’re currently experiencing high demand, which may cause temporary "
                          "errors."}}));
  // Nothing is added behind the failure, although the failed turn's completion follows it in the
  // recording.
  EXPECT_EQ(read->events.back(), failures.back());
}

// Once the outcome is decided, a later ending or a line that reports nothing leaves it; anything
// else is output after the end.
TEST(CodexRecorded, AfterTheEndingOnlyEndingsAndSilentLinesFollow) {
  const std::string error =
      R"({"method":"error","params":{"error":{"message":"down"},"willRetry":false}})";
  struct Late {
    const char* name;
    std::string after;
    std::optional<AdapterError> error;
  };
  // The last case expects terminal_output although the line cannot be decoded: after the end it is
  // reported as late output, and its missing delta does not show.
  const Late cases[] = {
      {"the failed turn", R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})",
       std::nullopt},
      {"a completed turn", R"({"method":"turn/completed","params":{"turn":{}}})", std::nullopt},
      {"a status change", R"({"method":"thread/status/changed","params":{}})", std::nullopt},
      {"text", R"({"method":"item/agentMessage/delta","params":{"delta":"late"}})",
       AdapterError::terminal_output()},
      {"a line that fails", R"({"method":"item/agentMessage/delta","params":{}})",
       AdapterError::terminal_output()},
  };
  // The chunks one after another through one reader: all their events, or the first error.
  const auto read = [](const std::vector<std::string>& chunks)
      -> std::expected<std::vector<ProviderEvent>, AdapterError> {
    // One state for all chunks: it is what carries the ending from the first read into the second.
    ParseState state;
    std::vector<ProviderEvent> all;
    for (const std::string& chunk : chunks) {
      auto parsed = state.parse(decode, ParseMode::kJsonLines, false, chunk);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      all.insert(all.end(), parsed->events.begin(), parsed->events.end());
    }
    return all;
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule has to hold however the bytes are split, so each late line comes once in the same
    // read as the error and once in the next.
    const std::vector<std::vector<std::string>> deliveries{{error + "\n" + c.after + "\n"},
                                                           {error + "\n", c.after + "\n"}};
    for (const auto& chunks : deliveries) {
      SCOPED_TRACE(chunks.size() == 1 ? "one read" : "two reads");
      const auto events = read(chunks);
      if (c.error) {
        ASSERT_FALSE(events);
        EXPECT_EQ(events.error(), *c.error);
      } else {
        ASSERT_TRUE(events) << events.error().text();
        // Accepted late lines leave no trace, not even an Ignored event, and the failed turn adds
        // no second Failed.
        EXPECT_EQ(*events, (std::vector<ProviderEvent>{Failed{"codex_error", "down"}}));
      }
    }
  }
}

TEST(CodexRecorded, InitializeWithoutClientInfoIsRefused) {
  const auto lines = recorded_output("app-server-resume.jsonl");
  // The start completes; the resume's empty initialize is answered with an error that ends the
  // run.
  const std::vector<std::string> start(lines.begin(), lines.end() - 1);
  // The last line is held back because it belongs to the resume. It is read below by a new
  // ParseState, so it counts as the first answer of another run and not as output after this one's
  // end.
  const auto started = read_recorded(start);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->events.back(), ProviderEvent(Completed{}));
  EXPECT_EQ(read_recorded({lines.back()}).error(),
            AdapterError::invalid_output(
                "JSON-RPC 响应返回错误：code=-32600；message=Invalid request: missing field "
                "`clientInfo`"));
}

}  // namespace
}  // namespace dravon::providers::codex
