/*
 * Checks the agents that speak ACP, that is JSON-RPC requests on lines of their own, from launch
 * to output. For each agent a builder makes the command line, another makes the three-line input
 * script, and a decoder turns output lines into provider events or an error. Hermes, Kimi, Kiro
 * and the DV agent share one script shape with small differences, while OpenClaw has its own
 * session keys and its own event lines next to the ACP ones. The last test ties these functions to
 * the rows of the provider table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/agent_environment.hpp"
#include "providers/agents/dv_agent.hpp"
#include "providers/agents/hermes.hpp"
#include "providers/agents/kimi.hpp"
#include "providers/agents/kiro_cli.hpp"
#include "providers/agents/openclaw.hpp"
#include "providers/json_rpc.hpp"
#include "providers/printers.hpp"
#include "providers/shared_adapter.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers {
namespace {

using adapter::ProviderEvent;
using adapter::ProviderKind;
using Arguments = std::vector<std::string>;

// The handshake that opens each script. The line feed belongs to it, because a request ends where
// its line ends; the script tests append the requests with ids 2 and 3 directly.
constexpr char kInit[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{},"clientInfo":{"name":"Dravon Runner","version":"1"}}})"
    "\n";

TEST(AcpAgentArguments, EachProvidersCommandLine) {
  struct Case {
    const char* name;
    // Start and resume builders have the same signature, so one table can hold both.
    adapter::ArgumentsBuilder builder;
    std::string model;
    std::string id;  // execution id for a start, session id for a resume
    Arguments expected;
  };
  const std::string long_id(100, 'e');
  // Kimi leaves the model out only for the exact word "default", whereas the DV agent passes that
  // word on. OpenClaw takes no model option: the model becomes the agent part of the session key,
  // with "openai/gpt 5 mini" turning into "openai-gpt-5-mini". The last part of the key is cut as
  // a whole, prefix included: "dravon-" takes 7 characters, so 89 of the 100 letters remain to
  // make 96.
  const Case cases[] = {
      {"hermes start takes no model", hermes::start, "gpt-5", "exec-1", {"acp"}},
      {"hermes resume takes no session", hermes::resume, "gpt-5", "s-1", {"acp"}},
      {"kimi default", kimi::start, "default", "exec-1", {"acp"}},
      {"kimi model", kimi::start, "kimi-k2", "exec-1", {"acp", "--model", "kimi-k2"}},
      {"kimi 'Default' is a model", kimi::start, "Default", "e", {"acp", "--model", "Default"}},
      {"kimi resume", kimi::resume, "kimi-k2", "s-1", {"acp", "--model", "kimi-k2"}},
      {"kiro start", kiro_cli::start, "claude", "exec-1", {"acp", "--interactive"}},
      {"kiro resume", kiro_cli::resume, "claude", "s-1", {"acp", "--interactive"}},
      {"dv agent passes default too",
       dv_agent::start,
       "default",
       "exec-1",
       {"agent", "acp", "--provider", "dravon-workspace", "--model", "default"}},
      {"dv agent resume",
       dv_agent::resume,
       "m1",
       "s-1",
       {"agent", "acp", "--provider", "dravon-workspace", "--model", "m1"}},
      {"openclaw default is the main agent",
       openclaw::start,
       "default",
       "exec-1",
       {"acp", "--session", "agent:main:dravon-exec-1"}},
      {"openclaw model with slash and spaces",
       openclaw::start,
       "openai/gpt 5 mini",
       "exec-1",
       {"acp", "--session", "agent:openai-gpt-5-mini:dravon-exec-1"}},
      {"openclaw resume key with a space",
       openclaw::resume,
       "default",
       "sess one",
       {"acp", "--session", "agent:main:sess-one"}},
      {"openclaw long key cut to 96 on the command line",
       openclaw::start,
       "default",
       long_id,
       {"acp", "--session", "agent:main:dravon-" + std::string(89, 'e')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.builder(c.model, c.id), c.expected);
  }
}

TEST(AcpAgentArguments, SafeComponent) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each character outside the accepted set becomes one hyphen, and the result stops at 96
  // characters. The two Chinese characters are six bytes but give two hyphens. With 95 letters
  // before it, "é" becomes the 96th character and "bb" is lost. An invalid byte also counts as one
  // character. That literal is split because "\xffb" would be read as a single hex escape.
  const Case cases[] = {
      {"", "default"},
      {"Ab-9._z", "Ab-9._z"},
      {"a/b c:d", "a-b-c-d"},
      {"模型", "--"},  // characters, not bytes
      {std::string(95, 'a') + "é" + "bb", std::string(95, 'a') + "-"},
      {std::string(97, 'x'), std::string(96, 'x')},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(openclaw::safe_component(c.text), c.expected);
  }
}

// Scripts are compared as bytes and not as parsed JSON, so key order and line ends matter too. The
// execution id handed to these builders shows up nowhere in the expected text.
TEST(AcpAgentScripts, StartAndResumeScriptsByteForByte) {
  using StartInput = adapter::StartInputBuilder;
  using ResumeInput = adapter::ResumeInputBuilder;
  struct Case {
    const char* name;
    StartInput start;
    ResumeInput resume;
    std::string cwd;
    std::string resume_method;
  };
  // The agents differ in just two points: the method that reopens a session, and the working
  // directory, which is "." or a placeholder that the launch fills in.
  const Case cases[] = {
      {"hermes", hermes::start_input, hermes::resume_input, ".", "session/load"},
      {"kimi", kimi::start_input, kimi::resume_input, ".", "session/resume"},
      {"kiro", kiro_cli::start_input, kiro_cli::resume_input, ".", "session/load"},
      {"dv agent", dv_agent::start_input, dv_agent::resume_input, "__DRAVON_WORKSPACE__",
       "session/load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent chooses the id of a new session in its answer to request 2, so request 3 can only
    // carry a placeholder for it. The server placeholder has no quotes around it, which means that
    // line is not valid JSON until it is filled.
    EXPECT_EQ(
        c.start("say \"hi\"", "exec-1"),
        std::string(kInit) + R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
            c.cwd +
            R"(","mcpServers":__DRAVON_MCP_SERVERS__}})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"__DRAVON_SESSION_ID__","prompt":[{"type":"text","text":"say \"hi\""}]}})"
            "\n");
    // On resume the session id is already known, so it is written into both requests, escaped as
    // JSON, and no session placeholder is left to fill.
    EXPECT_EQ(
        c.resume("s\"1", "exec-1", "go on"),
        std::string(kInit) + R"({"jsonrpc":"2.0","id":2,"method":")" + c.resume_method +
            R"(","params":{"cwd":")" + c.cwd +
            R"(","mcpServers":__DRAVON_MCP_SERVERS__,"sessionId":"s\"1"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s\"1","prompt":[{"type":"text","text":"go on"}]}})"
            "\n");
  }
}

// OpenClaw sends session/load even for a new run, because the runner picks the key itself. Its
// server list is a fixed empty array, so these scripts hold no placeholders.
TEST(AcpAgentScripts, OpenClawNamesItsKeyInBothRequests) {
  const std::string long_id(100, 'e');
  struct Case {
    const char* name;
    std::string script;
    std::string key_body;  // as it stands in the script
  };
  // The key in the script follows other rules than the one on the command line. A resumed id keeps
  // its spaces and quotes and is only escaped for JSON. For a new run the id is cut to 96
  // characters before the prefix is added, which gives 7 + 96 = 103 characters here.
  const Case cases[] = {
      {"new run", openclaw::start_input("hi", "exec-1"), "dravon-exec-1"},
      {"resume keeps the id unchanged", openclaw::resume_input("sess \"q\"", "exec-1", "hi"),
       R"(sess \"q\")"},
      {"a long new key stands whole", openclaw::start_input("hi", long_id),
       "dravon-" + std::string(96, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        c.script,
        std::string(kInit) +
            R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"cwd":".","mcpServers":[],"sessionId":")" +
            c.key_body +
            "\"}}\n"
            R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")" +
            c.key_body +
            R"(","prompt":[{"type":"text","text":"hi"}]}})"
            "\n");
  }
}

// Whatever the prompt or the session id holds (placeholders included), each script, filled in
// as the launch fills it, stays three lines of JSON that carry both unchanged.
TEST(AcpAgentScripts, AnyTextStaysOnItsLine) {
  // Mixes line breaks, quotes and a control character with placeholder names, some with extra
  // underscores or run together. Plain text replacement would also hit the names inside the
  // prompt, so the builders have to write them in a form that the filling step passes over and
  // JSON parsing restores.
  const std::string prompt =
      "line 1\nline 2\r\n\"quoted\" \\ back\tslash 中文 \x01 __DRAVON_MCP_SERVERS__ "
      "__DRAVON_WORKSPACE__ ___DRAVON_SESSION_ID__ __DRAVON__DRAVON_MCP_SERVERS__";
  const std::string session = "__DRAVON_MCP_SERVERS__";  // only the id's characters
  const std::vector<std::string> scripts = {
      hermes::start_input(prompt, "e"),   hermes::resume_input(session, "e", prompt),
      kimi::start_input(prompt, "e"),     kimi::resume_input(session, "e", prompt),
      kiro_cli::start_input(prompt, "e"), kiro_cli::resume_input(session, "e", prompt),
      dv_agent::start_input(prompt, "e"), dv_agent::resume_input(session, "e", prompt),
      openclaw::start_input(prompt, "e"), openclaw::resume_input(session, "e", prompt),
  };
  // One configured server makes the inserted array non-empty.
  adapter::McpServerConfig server;
  server.name = "files";
  server.transport = "STDIO";
  server.command = "/bin/mcp";
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    // The workspace path contains quotes, so the result parses only if the path is escaped on
    // insertion.
    std::string filled = adapter::substitute_workspace(
        adapter::substitute_mcp_servers(script, {server}), "/work/a \"b\"");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // After the loop, start is the offset just behind the last line feed. It equals the size of
    // the text only when nothing follows that line feed, which the next check depends on.
    for (std::size_t end; (end = filled.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(filled.substr(start, end - start));
    }
    ASSERT_EQ(start, filled.size());  // the last line ends with a line feed
    ASSERT_EQ(lines.size(), 3U);
    // The session id is filled in last and only in the prompt request, as it would not be known
    // before request 2 is answered.
    adapter::replace_all(lines[2], adapter::kSessionIdPlaceholder, "s-new");
    for (const std::string& line : lines) EXPECT_TRUE(json::parse(line)) << line;
    const auto session_request = json::parse(lines[1]);
    ASSERT_TRUE(session_request);
    // A quoted placeholder would still parse as JSON, but as a string, so parsing alone would not
    // reveal it.
    EXPECT_FALSE((*session_request)["params"]["mcpServers"].is_string());
    const auto prompt_request = json::parse(lines[2]);
    ASSERT_TRUE(prompt_request);
    EXPECT_EQ((*prompt_request)["params"]["prompt"][0]["text"], prompt);
    const auto named = (*prompt_request)["params"]["sessionId"].get<std::string>();
    // Which of the three ids is right depends on the script: resumed sessions keep the given id,
    // new ones get the filled-in id, and a new OpenClaw run uses its own "dravon-" key.
    EXPECT_TRUE(named == session || named == "s-new" || named.starts_with("dravon-")) << named;
  }
}

// A line goes to the ACP decoder if it has a method of whatever type, or if its id is the integer
// 3. An id of "3" or 3.0 does not qualify, and such a line is read by its type field. Unknown or
// missing types are ignored, while a known type with a missing or invalid field gives an error.
TEST(OpenClawDecoder, OwnLinesAndAcpLines) {
  using adapter::AdapterError;
  const std::string long_message(600, 'm');
  // Each of these characters takes three bytes in UTF-8. The cut to 512 characters therefore
  // leaves the text whole, yet its 1536 bytes exceed the metadata bound, which is counted in
  // bytes.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "错";
  // One character over the limit for tool input. The several-MiB row ends the same way: the
  // opening {"k":" takes 6 characters, leaving room for 3994 of the value, so a shortened input
  // need not be complete JSON.
  const std::string long_input(4001, 'i');
  struct Case {
    const char* name;
    std::string line;
    std::expected<std::vector<ProviderEvent>, AdapterError> expected;
  };
  const auto events = [](std::vector<ProviderEvent> list) {
    return std::expected<std::vector<ProviderEvent>, AdapterError>(std::move(list));
  };
  // The rows compare the whole error, so a message reported under another error kind would fail as
  // well.
  const auto error = [](const std::string& message) {
    return std::expected<std::vector<ProviderEvent>, AdapterError>(
        std::unexpected(AdapterError::invalid_output(message)));
  };
  // Where a value may come from several fields, the first one holding a string decides, even if it
  // is empty: an empty text is an error although content is filled, and an empty name gives the
  // fallback "tool". A value of the wrong type is passed over, except for usage counters, which
  // are reported as errors. The count 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer can hold.
  const Case cases[] = {
      {"text", R"({"type":"text","text":"hello"})", events({adapter::Output{"hello"}})},
      {"assistant falls back to content", R"({"type":"assistant","content":"c"})",
       events({adapter::Output{"c"}})},
      {"an empty text decides, content is not read", R"({"type":"text","text":"","content":"c"})",
       error("OpenClaw 事件缺少字段 text/content")},
      {"a text that is no string is passed over", R"({"type":"text","text":5,"content":"c"})",
       events({adapter::Output{"c"}})},
      {"text is redacted", R"({"type":"text","text":"token=abc"})",
       events({adapter::output("token=abc")})},
      {"usage", R"({"type":"usage","usage":{"input_tokens":3,"output_tokens":4},"model":"m"})",
       events({adapter::Usage{"m", 3, 4, 0, 0, 0}})},
      {"usage with a negative counter", R"({"type":"usage","input_tokens":-1})",
       error("用量字段 input_tokens 必须是非负整数")},
      {"error without a message", R"({"type":"error","text":"x"})",
       error("OpenClaw 事件缺少字段 message")},
      {"error cut to 512 characters", R"({"type":"error","message":")" + long_message + "\"}",
       events({adapter::Failed{"openclaw_error", long_message.substr(0, 512)}})},
      {"error of 512 wide characters is over the metadata bound",
       R"({"type":"error","message":")" + wide + "\"}", error("message 超过元数据长度限制")},
      {"result", R"({"type":"result","text":"ignored"})", events({adapter::Completed{}})},
      {"session", R"({"type":"session","session_id":"oc-1"})", events({adapter::Started{"oc-1"}})},
      {"session without an id", R"({"type":"session"})",
       error("OpenClaw 事件缺少字段 sessionId/session_id")},
      {"approval", R"({"type":"approval","action":"run_command","target":"ls"})",
       events({*adapter::approval("run_command", "ls")})},
      {"approval without a target", R"({"type":"approval","action":"run_command"})",
       error("OpenClaw 事件缺少字段 target")},
      {"tool use without input", R"({"type":"tool_use","name":"bash"})",
       events({adapter::ToolCall{"bash", "已调用工具", std::nullopt}})},
      {"tool use input object, keys in order",
       R"({"type":"tool_use","tool":"edit","input":{"b":1,"a":"x"}})",
       events({adapter::ToolCall{"edit", R"({"a":"x","b":1})", std::nullopt}})},
      {"an empty name decides: the fallback name",
       R"({"type":"tool_use","name":"","tool":"bash","input":null,"parameters":"p"})",
       events({adapter::ToolCall{"tool", "p", std::nullopt}})},
      {"tool input cut to 4000 characters",
       R"({"type":"tool_use","name":"t","input":")" + long_input + "\"}",
       events({adapter::ToolCall{"t", long_input.substr(0, 4000), std::nullopt}})},
      {"tool name over the metadata bound",
       R"({"type":"tool_use","name":")" + std::string(1025, 'n') + "\"}",
       error("tool 超过元数据长度限制")},
      {"tool result from content", R"({"type":"tool_result","name":"bash","content":[1,2]})",
       events({adapter::ToolResult{"bash", "[1,2]"}})},
      {"tool result without output", R"({"type":"tool_result"})",
       events({adapter::ToolResult{"tool", "工具执行完成"}})},
      {"another type", R"({"type":"status","text":"x"})", events({adapter::Ignored{}})},
      {"no type", R"({"text":"x"})", events({adapter::Ignored{}})},
      {"a type that is no string", R"({"type":7})", events({adapter::Ignored{}})},
      {"not an object", "[1]", events({adapter::Ignored{}})},
      {"prompt answer", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})",
       events({adapter::Completed{}})},
      {"prompt answer cut short",
       R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"max_tokens"}})",
       events({adapter::Failed{"openclaw_error", "ACP 执行未正常完成：max_tokens"}})},
      {"an id of 3 as text is an own line", R"({"id":"3","type":"text","text":"t"})",
       events({adapter::Output{"t"}})},
      {"any method goes to the ACP decoder", R"({"method":5,"type":"text","text":"t"})",
       events({adapter::Ignored{}})},
      {"the session from a command list",
       R"({"method":"session/update","params":{"sessionId":"oc-2","update":{"sessionUpdate":"available_commands_update"}}})",
       events({adapter::Started{"oc-2"}})},
      {"an ACP session error carries the code",
       R"({"method":"session/error","params":{"message":"boom"}})",
       events({adapter::Failed{"openclaw_error", "boom"}})},
      {"not JSON", "{\"type\":", error("OpenClaw 输出不是有效 JSON")},
      {"nested past the reader's limit", std::string(200, '[') + std::string(200, ']'),
       error("OpenClaw 输出不是有效 JSON")},
      {"a count beyond 64 bits", R"({"type":"usage","output_tokens":18446744073709551616})",
       error("用量字段 output_tokens 必须是非负整数")},
      {"a fractional count", R"({"type":"usage","input_tokens":1.5})",
       error("用量字段 input_tokens 必须是非负整数")},
      {"a count as text", R"({"type":"usage","input_tokens":"12"})",
       error("用量字段 input_tokens 类型无效")},
      {"a session id over the metadata bound",
       R"({"type":"session","sessionId":")" + std::string(1025, 's') + "\"}",
       error("session 超过元数据长度限制")},
      {"an approval action over the metadata bound",
       R"({"type":"approval","action":")" + std::string(1025, 'a') + R"(","target":"t"})",
       error("action 超过元数据长度限制")},
      {"an id of 3.0 is no prompt answer", R"({"id":3.0,"type":"result"})",
       events({adapter::Completed{}})},
      {"a tool input of several MiB",
       R"({"type":"tool_use","name":"t","input":{"k":")" + std::string(3U << 20U, 'x') + "\"}}",
       events({adapter::ToolCall{"t", R"({"k":")" + std::string(3994, 'x'), std::nullopt}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openclaw::decode(c.line), c.expected);
  }
}

TEST(AcpAgentDecoders, DelegateWithTheirFailureCode) {
  // A refusal answers the prompt request but is not a normal end, so each decoder has to report a
  // failure under its own code.
  const std::string line = R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"refusal"}})";
  struct Case {
    const char* code;
    adapter::LineDecoderFunction decode;
  };
  const Case cases[] = {{"hermes_error", hermes::decode},
                        {"kimi_error", kimi::decode},
                        {"kiro_error", kiro_cli::decode},
                        {"dv_agent_error", dv_agent::decode}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto events = c.decode(line);
    ASSERT_TRUE(events) << events.error().text();
    // Must come before back(), which is undefined on an empty list. The failure is looked for in
    // the last event, so other events may precede it.
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(std::get<adapter::Failed>(events->back()).code, c.code);
  }
}

// Guards against a row wired to another agent's functions, which the tests that call the modules
// directly would not notice.
TEST(AcpAgentTable, RowsCarryTheirModules) {
  struct Case {
    ProviderKind kind;
    adapter::LineDecoderFunction decode;
    adapter::StartInputBuilder start_input;
  };
  const Case cases[] = {{ProviderKind::kHermes, hermes::decode, hermes::start_input},
                        {ProviderKind::kKimi, kimi::decode, kimi::start_input},
                        {ProviderKind::kKiroCli, kiro_cli::decode, kiro_cli::start_input},
                        {ProviderKind::kOpenClaw, openclaw::decode, openclaw::start_input},
                        {ProviderKind::kDvAgent, dv_agent::decode, dv_agent::start_input}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Points into the provider table and is read after the loop, so the records must outlive the
    // loop. If a kind had two rows, the last one would be checked.
    const adapter::SharedAdapter* found = nullptr;
    for (const adapter::SharedAdapter& record : provider_records()) {
      if (record.kind == c.kind) found = &record;
    }
    // Stops the test when the kind has no row, before the pointer is dereferenced below.
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->implemented());
    // Compares which function the row holds, not what it returns, so a wrapper with the same
    // behaviour would fail here.
    EXPECT_EQ(found->decode, c.decode);
    EXPECT_EQ(found->start_input, c.start_input);
  }
}

}  // namespace
}  // namespace dravon::providers
