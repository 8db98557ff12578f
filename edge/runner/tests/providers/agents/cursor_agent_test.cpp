/*
 * Checks how the Cursor agent's output lines become provider events, at three depths: the decode
 * function over tables of single lines, the registered decoder driven through the parser state,
 * and whole runs of an installed script. The table tests compare each row's exact events or error,
 * so rewording a decoder message breaks rows here. parsed_line adds what the parser does around
 * the decoder, which is where JSON-RPC answers are set apart from events. Run tests install the
 * script first, then build the adapter, start or resume, and poll to the end.
 */
#include "providers/agents/cursor_agent.hpp"

#include <gtest/gtest.h>

#include <array>

#include "providers/agents/agent_run.hpp"
#include "providers/agents/decoder_cases.hpp"

namespace dravon::providers::cursor_agent {
namespace {

using namespace adapter::decoder_cases;

// Dumping through Json escapes whatever the output holds. The length rows built with this show
// that the cut counts characters, not bytes: 2000 "é" take 4000 bytes and pass whole, while 2001
// keep the first 2000 and gain an ellipsis.
std::string tool_result_line(const std::string& output) {
  return json::Json{{"type", "tool_result"}, {"tool_name", "Read"}, {"output", output}}.dump();
}

// Three quiet outcomes are kept apart: a known line with nothing to say gives no events, an
// unknown type or a system line without a usable session gives one Ignored, and a line that is not
// JSON or has no string type is an error.
TEST(CursorAgentDecode, Lines) {
  // The same overlong string serves as failure message, session id and tool name, so those
  // expected errors differ only in the field they name.
  const std::string long_name = repeat("n", 1025);
  // Where a value has several spellings, the first one of the right type decides, even if it is
  // empty or false. With "error":"" and "message":"m" the result is the general failure text, not
  // "m"; with session_id 5 and sessionId "abc" the number is skipped and "abc" wins. For assistant
  // lines the top-level text comes first, then the content entries in order, with thinking,
  // images, empty texts and entries without a type dropped.
  const std::vector<Case> cases{
      {"text", R"({"type":"text","part":{"text":"hi"}})", events({Output{"hi"}})},
      {"text without part", R"({"type":"text"})", nothing()},
      {"empty text", R"({"type":"text","part":{"text":""}})", nothing()},
      {"tagged stdout", R"(  stdout: {"type":"text","part":{"text":"hi"}} )",
       events({Output{"hi"}})},
      {"tagged stderr", R"(stderr:{"type":"system","session_id":"abc"})", events({Started{"abc"}})},
      {"only the tag", "stdout:", invalid("Cursor 事件不是有效 JSON")},
      {"one tag is removed, not two", R"(stdout:stderr:{"type":"text"})",
       invalid("Cursor 事件不是有效 JSON")},
      {"not JSON", "hello", invalid("Cursor 事件不是有效 JSON")},
      {"no type", R"({"part":{"text":"hi"}})", invalid("Cursor 事件缺少 type")},
      {"type not a string", R"({"type":5})", invalid("Cursor 事件缺少 type")},
      {"array", R"([{"type":"text"}])", invalid("Cursor 事件缺少 type")},
      {"unknown type", R"({"type":"thinking","text":"hm"})", events({Ignored{}})},
      {"system with session", R"({"type":"system","session_id":"abc"})", events({Started{"abc"}})},
      {"an empty session_id decides", R"({"type":"system","session_id":"","sessionId":"abc"})",
       events({Ignored{}})},
      {"a non-string session_id is passed over",
       R"({"type":"system","session_id":5,"sessionId":"abc"})", events({Started{"abc"}})},
      {"system error", R"({"type":"system","subtype":"error"})",
       events({Failed{"cursor_error", "Cursor 初始化失败"}})},
      {"system error detail", R"({"type":"system","subtype":"error","error":"","detail":"d"})",
       events({Failed{"cursor_error", "Cursor 初始化失败"}})},
      {"system error with its text", R"({"type":"system","subtype":"error","detail":"d"})",
       events({Failed{"cursor_error", "d"}})},
      {"error", R"({"type":"error","message":"m"})", events({Failed{"cursor_error", "m"}})},
      {"error prefers error", R"({"type":"error","error":"e","message":"m"})",
       events({Failed{"cursor_error", "e"}})},
      {"error with an empty first text", R"({"type":"error","error":"","message":"m"})",
       events({Failed{"cursor_error", "Cursor 执行失败"}})},
      {"result", R"({"type":"result","model":"m","usage":{"input_tokens":3,"output_tokens":4}})",
       events({Usage{"m", 3, 4, 0, 0, 0}, Completed{}})},
      {"is_error false beats isError true", R"({"type":"result","is_error":false,"isError":true})",
       events({Usage{}, Completed{}})},
      {"isError alone", R"({"type":"result","isError":true,"result":"bad"})",
       events({Failed{"cursor_error", "bad"}})},
      {"is_error true", R"({"type":"result","is_error":true,"detail":"d","result":"r"})",
       events({Failed{"cursor_error", "d"}})},
      {"subtype error without texts", R"({"type":"result","subtype":"error"})",
       events({Failed{"cursor_error", "Cursor 执行失败"}})},
      {"failure message over the bound", json::Json{{"type", "error"}, {"error", long_name}}.dump(),
       invalid("message 超过元数据长度限制")},
      {"session id over the bound",
       json::Json{{"type", "system"}, {"session_id", long_name}}.dump(),
       invalid("session 超过元数据长度限制")},
      {"tool_use with an id and no parameters", R"({"type":"tool_use","tool_id":"c1"})",
       events({ToolCall{"cursor-tool", "callId=c1\n", std::nullopt}})},
      {"tool_use parameters compact, members sorted",
       R"({"type":"tool_use","toolName":"Edit","parameters":{"b":1,"a":"x"}})",
       events({ToolCall{"Edit", R"({"a":"x","b":1})", std::nullopt}})},
      {"tool_use string parameters stay bare",
       R"({"type":"tool_use","tool_name":"Bash","parameters":"ls"})",
       events({ToolCall{"Bash", "ls", std::nullopt}})},
      {"tool name over the bound",
       json::Json{{"type", "tool_use"}, {"tool_name", long_name}}.dump(),
       invalid("tool 超过元数据长度限制")},
      {"tool_result named by its id", R"({"type":"tool_result","tool_id":"t9","output":{"ok":1}})",
       events({ToolResult{"t9", R"({"ok":1})"}})},
      {"tool_result without output", R"({"type":"tool_result"})",
       events({ToolResult{"cursor-tool", ""}})},
      {"output of 2000 two-byte characters is whole", tool_result_line(repeat("é", 2000)),
       events({ToolResult{"Read", repeat("é", 2000)}})},
      {"one character more is cut and marked", tool_result_line(repeat("é", 2001)),
       events({ToolResult{"Read", repeat("é", 2000) + "…"}})},
      {"a long output", tool_result_line(repeat("x", 2500)),
       events({ToolResult{"Read", repeat("x", 2000) + "…"}})},
      {"assistant content in order",
       R"({"type":"assistant","text":"top","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"tool_use","name":"Bash","id":"u1","input":{"cmd":"ls"}},{"type":"output_text","text":"b"},{"type":"text","text":""},{"type":"image"},{"text":"c"}]}})",
       events({Output{"top"}, Output{"a"},
               ToolCall{"Bash", "callId=u1\n{\"cmd\":\"ls\"}", std::nullopt}, Output{"b"}})},
      {"assistant tool_use without name or id",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"","id":""}]}})",
       events({ToolCall{"cursor-tool", "", std::nullopt}})},
      {"assistant with nothing", R"({"type":"assistant","message":{"content":"text"}})", nothing()},
      {"a bad tool call drops the line",
       json::Json{
           {"type", "assistant"},
           {"message",
            {{"content",
              {{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}, {"name", long_name}}}}}}}
           .dump(),
       invalid("tool 超过元数据长度限制")},
  };
  // An expected value is either events or an error, not both. In the last row the text "a" comes
  // before the overlong tool name, yet only the error is expected, so a decoder that hands back
  // the events gathered so far would fail.
  expect_decoded(decode, cases);
}

// A counter is taken only from a non-negative integer that fits 64 bits; otherwise the next
// spelling is tried, and zero is left when none fits. So -1 followed by 5 gives 5, 1e2 is not read
// as 100, and 18446744073709551616, one past the largest value, gives 0.
TEST(CursorAgentDecode, CountersPassOverWhatIsNotACount) {
  // A usage member, when present, is the only source of counters: step_finish reports the inner 2
  // rather than the outer 9, and "usage":7 hides the outer 3 and leaves zeros. The first row gives
  // every counter a different value, so two swapped fields would show.
  const std::vector<Case> cases{
      {"usage line",
       R"({"type":"usage","input_tokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheWriteTokens":4,"costMicros":5})",
       events({Usage{std::nullopt, 1, 2, 3, 4, 5}})},
      {"step_finish reads the usage member",
       R"({"type":"step_finish","input_tokens":9,"usage":{"inputTokens":2}})",
       events({Usage{std::nullopt, 2, 0, 0, 0, 0}})},
      {"negative first, valid second",
       R"({"type":"usage","usage":{"input_tokens":-1,"inputTokens":5}})",
       events({Usage{std::nullopt, 5, 0, 0, 0, 0}})},
      {"fraction, exponent and text are passed over",
       R"({"type":"usage","usage":{"input_tokens":1.5,"output_tokens":1e2,"cached_input_tokens":"12"}})",
       events({Usage{}})},
      {"the largest count",
       R"({"type":"usage","usage":{"cost_micros":18446744073709551615,"costMicros":1}})",
       events({Usage{std::nullopt, 0, 0, 0, 0, 18446744073709551615ULL}})},
      {"beyond the largest count", R"({"type":"usage","cost_micros":18446744073709551616})",
       events({Usage{}})},
      {"a usage member that is not an object gives zeros",
       R"({"type":"result","usage":7,"input_tokens":3})", events({Usage{}, Completed{}})},
      {"an empty model is kept", R"({"type":"usage","model":""})", events({Usage{""}})},
      {"a model that is not a string", R"({"type":"usage","model":1})", events({Usage{}})},
  };
  expect_decoded(decode, cases);
}

// What the run's parser makes of one line, as a run reads it.
Decoded parsed_line(const std::string& line,
                    std::vector<adapter::RpcResponse>* responses = nullptr) {
  // Going through the provider table instead of naming decode directly tests the decoder together
  // with the parse mode it is registered with. The pointer refers into that table and is used
  // after the loop, so the table must hold a Cursor record.
  const adapter::SharedAdapter* record = nullptr;
  for (const adapter::SharedAdapter& r : provider_records()) {
    if (r.kind == ProviderKind::kCursorAgent) record = &r;
  }
  // A fresh state for each call keeps one line from influencing the next, which lets callers
  // compare the tagged and bare forms of a line as equals.
  adapter::ParseState state;
  // The parser takes a piece of raw output, so the line ending is added here and callers pass the
  // line without one.
  auto parsed = state.parse(record->decode.line_decoder(), record->parse_mode, false, line + "\n");
  // On failure the caller's responses vector is left as it was, so it stays empty if it started
  // empty.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Responses travel beside the events because Decoded has no place for them; without this an
  // answer taken by the parser would look the same as a line that produced nothing.
  if (responses != nullptr) *responses = std::move(parsed->responses);
  return std::move(parsed->events);
}

TEST(CursorAgentParse, ATaggedLineReadsAsTheBareLine) {
  const std::vector<std::pair<std::string, Decoded>> bare_lines{
      {R"({"type":"text","part":{"text":"hi"}})", events({Output{"hi"}})},
      {R"({"type":"system","session_id":"abc"})", events({Started{"abc"}})},
      {R"({"type":"result","usage":{"input_tokens":3}})",
       events({Usage{std::nullopt, 3, 0, 0, 0, 0}, Completed{}})},
      {R"({"type":"thinking"})", events({Ignored{}})},
      // Answers with an id are the parser's own; a tag must not turn them into events.
      {R"({"id":4,"result":{"sessionId":"s"}})", nothing()},
      {R"({"id":4,"error":{"code":-1,"message":"m"}})",
       invalid("JSON-RPC 响应返回错误：code=-1；message=m")},
  };
  // The last tag is followed by an ideographic space, which is several bytes in UTF-8, so skipping
  // only ASCII blanks after the tag would not be enough.
  const std::vector<std::string> tags{"stdout:", "stderr:", "stdout: ", "stderr:\t ",
                                      "stdout:\u3000"};
  for (const auto& [bare, expected] : bare_lines) {
    SCOPED_TRACE(bare);
    std::vector<adapter::RpcResponse> bare_responses;
    // The bare line goes first: it is checked against the table and also supplies the responses
    // that the tagged forms must match.
    expect_events(parsed_line(bare, &bare_responses), expected);
    for (const std::string& tag : tags) {
      SCOPED_TRACE("tag \"" + tag + "\"");
      std::vector<adapter::RpcResponse> responses;
      expect_events(parsed_line(" " + tag + bare + " ", &responses), expected);
      // For the answer with id 4 the expected events are empty either way, so only this comparison
      // notices a tagged answer that was dropped instead of recorded.
      EXPECT_EQ(responses, bare_responses);
    }
  }
}

TEST(CursorAgentParse, WhatIsNotJsonAfterTheTagFailsAsTheDecoderSays) {
  const std::string text = R"({"type":"text","part":{"text":"hi"}})";
  // Takes the expected error from the JSON reader itself, since its text depends on where reading
  // stopped. The error is read without a check, so a line passed here must be one that fails to
  // parse.
  const auto not_json = [](const std::string& line) -> Decoded {
    return std::unexpected(adapter::parsed_json(line).error());
  };
  // The tag is matched exactly, in lower case with the colon directly after it. Whether it matched
  // decides whose message appears: the decoder's fixed text after a tag, the JSON reader's own
  // error without one.
  const std::vector<Case> cases{
      {"only the tag", "stdout:", invalid("Cursor 事件不是有效 JSON")},
      {"the tag and blanks", "stderr:  \t", invalid("Cursor 事件不是有效 JSON")},
      {"one tag is removed, not two", "stdout:stderr:" + text, invalid("Cursor 事件不是有效 JSON")},
      {"a tagged broken line", "stderr:{\"type\":", invalid("Cursor 事件不是有效 JSON")},
      // Without a tag the line is the run's to refuse, with where its reading stopped.
      {"an untagged broken line", "{\"type\":", not_json("{\"type\":")},
      {"a tag in capitals is none", "STDOUT:" + text, not_json("STDOUT:" + text)},
      {"a blank before the colon", "stdout :" + text, not_json("stdout :" + text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_events(parsed_line(c.line), c.expected);
  }
}

TEST(CursorAgentArguments, DefaultIsTheOnlyModelLeftOut) {
  const std::vector<std::string> base{"--print", "--output-format", "stream-json", "--yolo"};
  // The second argument leaves no trace in the expected list; these functions yield only the
  // flags, and the prompt is seen at the end of the command line in the run tests below.
  EXPECT_EQ(start("default", "e"), base);
  // The comparison with "default" is exact: a capital or a trailing blank makes it another model,
  // which is passed on unchanged.
  for (const std::string model : {"Default", "default ", "gpt-5"}) {
    SCOPED_TRACE(model);
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), {"--model", model});
    EXPECT_EQ(start(model, "e"), expected);
    // Extends the list already checked for start, which pins the order for resume: common flags,
    // then the model, then the session.
    expected.insert(expected.end(), {"--resume", "s1"});
    EXPECT_EQ(resume(model, "s1"), expected);
  }
}

class CursorAgentRun : public adapter::agent_run::AgentRunTest {};

TEST_F(CursorAgentRun, CommandLinesEndWithThePromptAfterItsFlag) {
  // Quotes, a backslash, a newline and a non-ASCII character would be altered or split if the
  // prompt went through a shell or were escaped on the way.
  const std::string prompt = "修 \"it\"\\\nnow";
  struct Case {
    const char* name;
    bool resume;
    std::string model;
    std::optional<std::string> resume_prompt;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"start",
       false,
       "default",
       std::nullopt,
       {"--print", "--output-format", "stream-json", "--yolo", "-p", prompt}},
      {"start with a model",
       false,
       "Default",
       std::nullopt,
       {"--print", "--output-format", "stream-json", "--yolo", "--model", "Default", "-p", prompt}},
      {"resume",
       true,
       "default",
       prompt,
       {"--print", "--output-format", "stream-json", "--yolo", "--resume", "s1", "-p", prompt}},
      {"resume with the default prompt",
       true,
       "default",
       std::nullopt,
       {"--print", "--output-format", "stream-json", "--yolo", "--resume", "s1", "-p",
        std::string(adapter::kDefaultResumePrompt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed anew for each row, before the adapter starts anything. The script prints no result
    // line and exits with 0, which is why even a clean exit must end in the missing-terminal
    // failure below.
    install(ProviderKind::kCursorAgent, json::Json::parse(R"([{"dump":true},{"exit":0}])"));
    const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCursorAgent));
    auto run = c.resume ? adapter.resume(resume_request(ProviderKind::kCursorAgent, "s1",
                                                        c.resume_prompt, c.model))
                        : adapter.start(start_request(ProviderKind::kCursorAgent, prompt, c.model));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(agent_arguments(), c.expected);
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    // Only a result line completes this agent.
    EXPECT_EQ(events->back(), adapter::ProviderEvent(
                                  Failed{"provider_missing_terminal", "提供商退出前未输出终态"}));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
  }
}

#ifdef __linux__
// Linux refuses one argument of 131072 bytes or more (its terminating NUL included): the largest
// prompt the request admits is passed whole, and one byte more is the prompt's own refusal.
TEST_F(CursorAgentRun, ThePromptLimitIsTheLongestOneArgumentCarries) {
  install(ProviderKind::kCursorAgent, json::Json::parse(R"([{"dump":true},{"exit":0}])"));
  const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCursorAgent));
  auto run = adapter.start(start_request(ProviderKind::kCursorAgent, repeat("x", 131071)));
  ASSERT_TRUE(run) << run.error().text();
  // The prompt is the last argument, so back() reaches it; comparing sizes shows a cut without
  // printing the whole text on failure.
  EXPECT_EQ(agent_arguments().back().size(), 131071U);
  EXPECT_TRUE(poll_to_end(adapter, **run));

  auto config = adapter::ProviderConfig::create("m1", std::nullopt);
  ASSERT_TRUE(config);
  // Building the request is already refused, so no process is involved in this half. Each "x" is
  // one byte, which makes the repeat count equal to the byte count in the message.
  const auto longer = adapter::StartRequest::create(
      adapter::agent_run::kExecution, repeat("x", 131072), std::move(*config),
      detection(ProviderKind::kCursorAgent), workspace());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), adapter::AdapterError::invalid_request(
                                "启动提示词超过字节上限（实际 131072 字节，上限 131071 字节）"));
}
#endif

// The run reads tagged lines as the bare ones, whichever tag and spacing they carry.
TEST_F(CursorAgentRun, AResultCompletesTheRun) {
  const std::string lines[] = {R"({"type":"system","session_id":"c-1"})",
                               R"({"type":"text","part":{"text":"hi"}})",
                               R"({"type":"result","usage":{"input_tokens":3}})"};
  // Tags pair with the lines by index. The empty set is the baseline, and the other set mixes both
  // tags within one run, so a tag is handled per line.
  const std::vector<std::array<std::string, 3>> tag_sets{{"", "", ""},
                                                         {"stderr:", "stdout: ", "stdout:"}};
  for (const auto& tags : tag_sets) {
    SCOPED_TRACE(tags[0] + tags[1] + tags[2]);
    std::string output;
    for (std::size_t i = 0; i < tags.size(); ++i) output += tags[i] + lines[i] + "\n";
    // All three lines go out in one stdout step, including the one tagged "stderr:"; the tag is
    // part of the text and does not say which stream carried it.
    install(ProviderKind::kCursorAgent,
            json::Json::array({json::Json{{"stdout", output}}, json::Json{{"exit", 0}}}));
    const adapter::SharedProviderAdapter adapter(table_record(ProviderKind::kCursorAgent));
    auto run = adapter.start(start_request(ProviderKind::kCursorAgent, "go"));
    ASSERT_TRUE(run) << run.error().text();
    const auto events = poll_to_end(adapter, **run);
    ASSERT_TRUE(events) << events.error().text();
    // The single result line yields both Usage and Completed, in that order. Since the whole list
    // is compared, a missing-terminal failure added after Completed at exit would also be caught.
    expect_events(*events, (std::vector<adapter::ProviderEvent>{Started{"c-1"}, Output{"hi"},
                                                                Usage{std::nullopt, 3, 0, 0, 0, 0},
                                                                Completed{}}));
  }
}

}  // namespace
}  // namespace dravon::providers::cursor_agent
