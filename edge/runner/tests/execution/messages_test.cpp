// How an agent's events become the messages of a turn's transcript.
#include "execution/messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "execution/message_batches.hpp"
#include "providers/events.hpp"
#include "providers/redact.hpp"

namespace dravon::execution_loop {
namespace {

namespace adapter = providers::adapter;

// "KIND[tool]:content" for each message, one per line.
std::string describe_batch(const MessageBatch& batch) {
  std::string out;
  for (const auto& m : batch) {
    out += std::string(m.kind);
    if (m.tool) out += "[" + *m.tool + "]";
    out += ":" + m.content + "\n";
  }
  return out;
}

// Feeds the events that become messages the way the pump dispatches them.
void feed(MessageBatch& batch, TurnText& turn, const std::vector<adapter::ProviderEvent>& events) {
  for (const auto& event : events) {
    if (const auto* e = std::get_if<adapter::Output>(&event)) on_output(batch, turn, e->text);
    if (const auto* e = std::get_if<adapter::Plan>(&event)) on_plan(batch, turn, e->text);
    if (const auto* e = std::get_if<adapter::Thinking>(&event)) on_thinking(batch, turn, e->text);
    if (const auto* e = std::get_if<adapter::ProgressSummary>(&event)) {
      on_progress(batch, turn, e->text);
    }
    if (const auto* e = std::get_if<adapter::ToolCall>(&event)) {
      on_tool_call(batch, turn, e->tool, e->input);
    }
    if (const auto* e = std::get_if<adapter::ToolResult>(&event)) {
      on_tool_result(batch, e->tool, e->output);
    }
    if (std::holds_alternative<adapter::Completed>(event)) end_turn_text(batch, turn);
  }
}

// The messages of a whole turn of these events.
std::string turn_messages(const std::vector<adapter::ProviderEvent>& events) {
  MessageBatch batch;
  TurnText turn;
  feed(batch, turn, events);
  end_turn_text(batch, turn);
  return describe_batch(batch);
}

adapter::ProviderEvent out(std::string text) { return adapter::Output{std::move(text)}; }
adapter::ProviderEvent call(std::string tool, std::string input) {
  return adapter::ToolCall{std::move(tool), std::move(input), std::nullopt};
}
adapter::ProviderEvent result(std::string tool, std::string output) {
  return adapter::ToolResult{std::move(tool), std::move(output)};
}

TEST(TurnMessages, EventsBecomeTheTranscript) {
  struct Case {
    std::string name;
    std::vector<adapter::ProviderEvent> events;
    std::string messages;
    std::string answer;
  };
  const std::string k5000(5000, 'z');
  const Case cases[] = {
      {"plan opening held back, then one PLAN at the tool call",
       {out("计"), out("划"), out("：\n1. 读代码"), call("read_file", R"({"path":"a"})"),
        result("read_file", "内容"), out("完成")},
       "PLAN:计划：\n1. "
       "读代码\nTOOL_CALL[read_file]:{\"path\":\"a\"}\nTOOL_RESULT[read_file]:内容\n"
       "TEXT:完成\n",
       "完成"},
      {"bold heading is running text",
       {out("## **执行计划**")},
       "TEXT:## **执行计划**\n",
       "## **执行计划**"},
      {"white space waits for the visible text",
       {out("   "), out("hello"), out(" world")},
       "TEXT:   hello world\n",
       "   hello world"},
      {"joined text stops at the limit",
       {out(k5000), out(k5000)},
       "TEXT:" + k5000 + "\nTEXT:" + k5000 + "\n",
       std::string(8000, 'z')},
      {"a possible opening that never decides is flushed at the end",
       {out("3"), adapter::Completed{}},
       "TEXT:3\n",
       "3"},
      {"white space before a tool call is dropped, not sent",
       {out("看看"), out("\n\n"), call("ls", "  "), result("ls", "\n"), out("好")},
       "TEXT:看看\nTOOL_CALL[ls]:（无参数）\nTOOL_RESULT[ls]:（无输出）\nTEXT:好\n",
       "好"},
      {"plan event flushes and is never joined",
       {out("计划"), adapter::Plan{"1. a"}, adapter::Plan{"2. b"}, adapter::Plan{"  "}, out("y")},
       "PLAN:计划\nPLAN:1. a\nPLAN:2. b\nTEXT:y\n",
       "计划y"},
      {"thinking joins, progress does not",
       {adapter::Thinking{"想"}, adapter::Thinking{"法"}, adapter::ProgressSummary{"p1"},
        adapter::ProgressSummary{"p2"}, adapter::Thinking{" "}},
       "THINKING:想法\nPROGRESS:p1\nPROGRESS:p2\n",
       ""},
      {"thinking between texts keeps them apart",
       {out("Hello"), adapter::Thinking{"想"}, out(" again")},
       "TEXT:Hello\nTHINKING:想\nTEXT: again\n",
       "Hello again"},
      {"text after the plan heading stays in the plan until a progress note",
       {out("Plan:"), out("\n- one"), adapter::ProgressSummary{"开始"}, out("正文")},
       "PLAN:Plan:\n- one\nPROGRESS:开始\nTEXT:正文\n",
       "Plan:\n- one正文"},
      {"answer counts from the first tool call only",
       {out("前"), call("a", "1"), out("中"), call("b", "2"), out("后")},
       "TEXT:前\nTOOL_CALL[a]:1\nTEXT:中\nTOOL_CALL[b]:2\nTEXT:后\n",
       "中后"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    TurnText turn;
    feed(batch, turn, c.events);
    // The end of the turn: a word that may still begin a credential's name is held until then.
    end_turn_text(batch, turn);
    EXPECT_EQ(describe_batch(batch), c.messages);
    EXPECT_EQ(turn_answer(turn), c.answer);
  }
}

// Words that may begin a credential's name or a platform token's prefix, each followed by a tool
// call: each arrives whole before its call, whether it came whole or a letter a chunk; so do the
// last words of a plan, of the thinking, and of a text longer than a message.
TEST(TurnMessages, WordsBeforeAToolCallArriveWholeAndInOrder) {
  const std::vector<std::string> words = {"data",     "tab",  "add", "map",      "files",
                                          "test",     "box",  "api", "tok",      "token",
                                          "password", "Bear", "dvt", "x-api-key"};
  for (const bool letterwise : {false, true}) {
    SCOPED_TRACE(letterwise ? "a letter a chunk" : "whole words");
    std::vector<adapter::ProviderEvent> events;
    std::string expected;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string text = "check " + words[i];
      if (letterwise) {
        for (const char letter : text) events.push_back(out(std::string(1, letter)));
      } else {
        events.push_back(out(text));
      }
      const std::string input = "T" + std::to_string(i);
      events.push_back(call("Bash", input));
      expected += "TEXT:" + text + "\nTOOL_CALL[Bash]:" + input + "\n";
    }
    events.push_back(out("done"));
    EXPECT_EQ(turn_messages(events), expected + "TEXT:done\n");
  }

  struct Case {
    std::string name;
    std::vector<adapter::ProviderEvent> events;
    std::string messages;
  };
  const std::string a5000(5000, 'a');
  const Case cases[] = {
      {"a plan's last word",
       {out("计划：\n1. a"), call("ls", "-l"), out("ok")},
       "PLAN:计划：\n1. a\nTOOL_CALL[ls]:-l\nTEXT:ok\n"},
      {"two chunks of 5000 characters",
       {out(a5000), out(a5000), call("ls", "-l")},
       "TEXT:" + std::string(4999, 'a') + "\nTEXT:" + std::string(5001, 'a') +
           "\nTOOL_CALL[ls]:-l\n"},
      {"the thinking's last word",
       {adapter::Thinking{"check the files"}, call("ls", "-l"), out("ok")},
       "THINKING:check the files\nTOOL_CALL[ls]:-l\nTEXT:ok\n"},
      {"the thinking's last word before the text",
       {adapter::Thinking{"check the files"}, out("ok")},
       "THINKING:check the files\nTEXT:ok\n"},
      {"the text's last word before the thinking",
       {out("check the files"), adapter::Thinking{"hmm"}},
       "TEXT:check the files\nTHINKING:hmm\n"},
      {"blanks held before the call",
       {out("check data"), out(" "), call("ls", "-l")},
       "TEXT:check data\nTOOL_CALL[ls]:-l\n"},
      {"a progress note",
       {out("check data"), adapter::ProgressSummary{"p"}},
       "TEXT:check data\nPROGRESS:p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_messages(c.events), c.messages);
  }
}

// Before a batch is formed, the words the stream holds after the last message join it; where they
// may begin a platform token, the message waits for them instead, to the turn's end if need be.
TEST(TurnMessages, ABatchNeverPartsAWord) {
  struct Case {
    std::vector<adapter::ProviderEvent> events;
    bool waits;
    std::string before_end;  // the messages when the batch would be formed
  };
  const Case cases[] = {
      {{out("Next the api_")}, false, "TEXT:Next the api_\n"},
      {{out("See the token")}, false, "TEXT:See the token\n"},
      {{adapter::Thinking{"check the files"}}, false, "THINKING:check the files\n"},
      {{out("DRAVON_RESULT: SUCCEEDED")}, true, "TEXT:DRAVON_RESULT: SUCCEEDE\n"},
      {{out("see dvt")}, true, "TEXT:see \n"},
      {{out("use api_key=sk-1")}, false, "TEXT:use \n"},
      {{out("done"), call("ls", "-l")}, false, "TEXT:done\nTOOL_CALL[ls]:-l\n"},
  };
  for (const Case& c : cases) {
    MessageBatch batch;
    TurnText turn;
    feed(batch, turn, c.events);
    SCOPED_TRACE(describe_batch(batch));
    EXPECT_EQ(last_message_awaits_words(batch, turn), c.waits);
    EXPECT_EQ(describe_batch(batch), c.before_end);
  }
  MessageBatch batch;
  TurnText turn;
  feed(batch, turn, {out("DRAVON_RESULT: SUCCEEDED")});
  ASSERT_TRUE(last_message_awaits_words(batch, turn));
  end_turn_text(batch, turn);
  EXPECT_EQ(describe_batch(batch), "TEXT:DRAVON_RESULT: SUCCEEDED\n");
}

// A tool call ends the text before it: every letter written before it goes out before it, a
// value open there is masked up to it, a name or separator left open there masks nothing, and
// the text after it is masked afresh. Cut anywhere, the text before the call is masked as a text
// that ends there (no byte of a value begun before the call shows), and the text after it as a
// text of its own.
TEST(TurnMessages, AToolCallEndsTheTextBeforeIt) {
  struct Case {
    std::vector<adapter::ProviderEvent> events;
    std::string messages;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {{out("Let me check where the token:"), call("Bash", "ls"), out("All 12 tests pass.")},
       "TEXT:Let me check where the token:\nTOOL_CALL[Bash]:ls\nTEXT:All 12 tests pass.\n"},
      {{out("Now I'll read the password: "), call("Bash", "ls"), out("ok")},
       "TEXT:Now I'll read the password: \nTOOL_CALL[Bash]:ls\nTEXT:ok\n"},
      {{out("export API_KEY=$MY_KEY"), call("Bash", "ls"), out("ok")},
       "TEXT:export API_KEY=[已脱敏]\nTOOL_CALL[Bash]:ls\nTEXT:ok\n"},
      {{out("Setting password = \"$DB_PASS"), call("Bash", "ls"), out("ok\"")},
       "TEXT:Setting password = \"[已脱敏]\nTOOL_CALL[Bash]:ls\nTEXT:ok\"\n"},
      {{out("use api_key=sk-12"), call("ls", "x"), out("34 rest")},
       "TEXT:use api_key=[已脱敏]\nTOOL_CALL[ls]:x\nTEXT:34 rest\n"},
      {{out("the pass"), call("ls", "x"), out("word=hunter2 ok")},
       "TEXT:the pass\nTOOL_CALL[ls]:x\nTEXT:word=hunter2 ok\n"},
      {{out("Authorization: Bearer ab"), call("ls", "x"), out("c\nnext")},
       "TEXT:Authorization: [已脱敏]\nTOOL_CALL[ls]:x\nTEXT:c\nnext\n"},
      {{out("see dvtt_"), call("ls", "x"), out("after one.")},
       "TEXT:see dvtt_\nTOOL_CALL[ls]:x\nTEXT:after one.\n"},
      {{out("see dvtt_0123"), call("ls", "x"), out("4567 ok")},
       "TEXT:see [已脱敏]\nTOOL_CALL[ls]:x\nTEXT:4567 ok\n"},
      {{out("see dvt"), call("ls", "x"), out("t_" + hex + " ok")},
       "TEXT:see dvt\nTOOL_CALL[ls]:x\nTEXT:t_" + hex + " ok\n"},
      {{out("send the Bearer"), out(" "), call("ls", "x"), out("abc")},
       "TEXT:send the Bearer\nTOOL_CALL[ls]:x\nTEXT:abc\n"},
      {{adapter::Thinking{"the token:"}, call("ls", "x"), adapter::Thinking{"abc"}},
       "THINKING:the token:\nTOOL_CALL[ls]:x\nTHINKING:abc\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_messages(c.events), c.messages);

  const std::string text = "读一下配置。The task token is dvtt_" + hex +
                           " then curl -H 'Bearer abc.DEF-123_xyz' with api_key=sk-live-9f8e7d6c "
                           "and password: \"correct horse\" or\nAuthorization: Basic dXNlcjpw\n"
                           "token=Zq9Xw8Vu, done.";
  // Each value, by where it starts and ends in the text.
  std::vector<std::pair<std::size_t, std::size_t>> values;
  for (const std::string& value :
       {"dvtt_" + hex, std::string("abc.DEF-123_xyz"), std::string("sk-live-9f8e7d6c"),
        std::string("correct horse"), std::string("Basic dXNlcjpw"), std::string("Zq9Xw8Vu")}) {
    const std::size_t at = text.find(value);
    values.emplace_back(at, at + value.size());
  }
  const std::string mask(adapter::kRedactionMask);
  for (std::size_t at = 1; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    SCOPED_TRACE(at);
    MessageBatch batch;
    TurnText turn;
    feed(batch, turn, {out(text.substr(0, at)), call("ls", "x"), out(text.substr(at))});
    end_turn_text(batch, turn);
    std::string before;
    std::string after;
    bool called = false;
    for (const auto& message : batch) {
      if (message.kind == message_kind::kToolCall) called = true;
      if (message.kind == message_kind::kText) (called ? after : before) += message.content;
    }
    const std::string whole_before = adapter::redact(text.substr(0, at));
    const std::size_t token = values.front().first;
    if (at > token + 5 && at < token + 5 + 64) {
      // The token's digits began: it is masked with its prefix.
      ASSERT_EQ(before, adapter::redact(text.substr(0, token)) + mask);
    } else {
      // As the whole, but that a value that never came has no mask.
      ASSERT_TRUE(before == whole_before || before + mask == whole_before) << before;
    }
    ASSERT_EQ(after, adapter::redact(text.substr(at)));
    for (const auto& [begin, end] : values) {
      // The token's prefix alone is no value: it goes out as it stands.
      if (at > begin + (begin == token ? 5 : 0) && at < end) {
        ASSERT_TRUE(before.ends_with(mask)) << before;
      }
    }
  }
}

// The text without its white space: what a reader sees of it, whatever the blanks.
std::string visible(std::string_view text) {
  std::string out;
  for (const std::string_view word : utf8::split_white_space(text)) out += word;
  return out;
}

TEST(TurnMessages, NoMessageIsBlankWhateverTheBlankRuns) {
  struct Case {
    std::string name;
    std::vector<adapter::ProviderEvent> events;
    bool batch_taken_after_first = false;  // the first message leaves the queue early
  };
  const std::string blanks(9000, ' ');
  std::string ideographic;  // a run of multi-byte blanks
  for (int i = 0; i < 9000; ++i) ideographic += "\u3000";
  std::vector<adapter::ProviderEvent> blank_chunks = {out("a")};
  for (int i = 0; i < 200; ++i) blank_chunks.push_back(out(std::string(100, ' ')));
  blank_chunks.push_back(out("b"));
  std::vector<adapter::ProviderEvent> plan_blank_chunks = {out("计划：")};
  for (int i = 0; i < 200; ++i) plan_blank_chunks.push_back(out(std::string(100, '\n')));
  plan_blank_chunks.push_back(out("1. 读代码"));
  const Case cases[] = {
      {"a blank run opens the turn", {out(blanks), out("hello")}},
      {"a blank run of multi-byte blanks opens the turn", {out(ideographic), out("hello")}},
      {"a blank run between two words", {out("a"), out(blanks), out("b")}},
      {"a blank run after a message already taken", blank_chunks, true},
      {"a blank run inside one chunk", {out("x" + std::string(20000, ' ') + "y")}},
      {"a blank run ends a full message", {out(std::string(8000, 'x') + "   "), out("y")}},
      {"a blank run before a tool call", {out("a"), out(blanks), call("ls", "-l"), out("b")}},
      {"thinking", {adapter::Thinking{blanks}, adapter::Thinking{"想"}, adapter::Thinking{blanks}}},
      {"a plan", plan_blank_chunks},
      {"a plan whose rest is blank",
       {out("计划：" + std::string(7997, 'p') + std::string(50, ' ')), call("ls", "")}},
      {"a progress note", {adapter::ProgressSummary{"p" + std::string(20000, ' ') + "q"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    MessageBatch taken;
    TurnText turn;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      feed(batch, turn, {c.events[i]});
      if (i == 0 && c.batch_taken_after_first) std::swap(batch, taken);
    }
    end_turn_text(batch, turn);
    taken.insert(taken.end(), batch.begin(), batch.end());
    std::string posted;
    for (const auto& message : taken) {
      EXPECT_FALSE(utf8::trim(message.content).empty()) << message.kind;
      EXPECT_LE(utf8::count_chars(message.content), kTextLimit) << message.kind;
      if (message.kind != message_kind::kToolCall) posted += message.content;
    }
    // No visible character is lost with the blanks.
    std::string written;
    for (const auto& event : c.events) {
      std::visit(
          [&](const auto& e) {
            if constexpr (requires { e.text; }) written += e.text;
          },
          event);
    }
    EXPECT_EQ(visible(posted), visible(written));
  }
  // Where the last message has room, a blank run between two words arrives whole.
  MessageBatch batch;
  TurnText turn;
  feed(batch, turn, {out("a"), out(blanks), out("b")});
  end_turn_text(batch, turn);
  std::string posted;
  for (const auto& message : batch) posted += message.content;
  EXPECT_EQ(posted, "a" + blanks + "b");
}

TEST(TurnMessages, TheAnswerIsTheTextWithoutItsTrailingBlanks) {
  struct Case {
    std::string name;
    std::vector<adapter::ProviderEvent> events;
    std::string answer;
  };
  std::vector<adapter::ProviderEvent> chunked = {out("答案是 42。")};
  for (int i = 0; i < 100; ++i) chunked.push_back(out(std::string(100, ' ')));
  std::string ideographic;
  for (int i = 0; i < 9000; ++i) ideographic += "\u3000";
  const Case cases[] = {
      {"one blank run", {out("hello"), out(std::string(9000, ' '))}, "hello"},
      {"blank chunks", chunked, "答案是 42。"},
      {"multi-byte blanks", {out("hello" + ideographic)}, "hello"},
      {"since the tool call",
       {out("前"), call("ls", ""), out("done\n"), out(std::string(9000, '\n'))},
       "done"},
      {"a masked value before the blanks",
       {out("token=abc"), out(std::string(9000, ' '))},
       "token=[已脱敏]"},
      {"blanks between words stay",
       {out("a"), out(std::string(10, ' ')), out("b"), out(std::string(9000, ' '))},
       "a" + std::string(10, ' ') + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    TurnText turn;
    feed(batch, turn, c.events);
    end_turn_text(batch, turn);
    const std::string answer = turn_answer(turn);
    EXPECT_EQ(answer, c.answer);
    const TerminalResult result = record_completed_response(batch, answer, "没有答复", "CODE");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(batch.back().kind, message_kind::kFinalResponse);
  }
}

TEST(TurnMessages, JoiningAppend) {
  struct Step {
    std::string_view kind;
    std::optional<std::string> tool;
    std::string content;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string messages;
  };
  const std::string cjk7999 = [] {
    std::string s;
    for (int i = 0; i < 7999; ++i) s += "字";
    return s;
  }();
  const Case cases[] = {
      {"same kind joins",
       {{message_kind::kText, {}, "a"}, {message_kind::kText, {}, "b"}},
       "TEXT:ab\n"},
      {"final responses join",
       {{message_kind::kFinalResponse, {}, "a"}, {message_kind::kFinalResponse, {}, "b"}},
       "FINAL_RESPONSE:ab\n"},
      {"other kinds never join",
       {{message_kind::kError, {}, "a"}, {message_kind::kError, {}, "b"}},
       "ERROR:a\nERROR:b\n"},
      {"tool must match",
       {{message_kind::kText, std::string("t"), "a"},
        {message_kind::kText, {}, "b"},
        {message_kind::kText, {}, "c"}},
       "TEXT[t]:a\nTEXT:bc\n"},
      {"limit counts characters, not bytes",
       {{message_kind::kText, {}, cjk7999},
        {message_kind::kText, {}, "字"},
        {message_kind::kText, {}, "x"}},
       "TEXT:" + cjk7999 + "字\nTEXT:x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    for (const Step& s : c.steps) push_stream_message(batch, s.kind, s.tool, s.content);
    EXPECT_EQ(describe_batch(batch), c.messages);
  }
}

TEST(TurnMessages, MessagesFillToTheLimitWhateverTheDeltasAndTakes) {
  // Characters of one to four bytes, so that bytes and characters differ, credentials whose
  // masks have fewer characters than what they hide, and blank runs longer than a message, of
  // which the front fills the last message.
  std::string text;
  std::string ideographic_run;
  for (std::size_t i = 0; i < kTextLimit + 1000; ++i) ideographic_run += "\u3000";
  for (std::size_t i = 0; utf8::count_chars(text) < 5 * kTextLimit + 123; ++i) {
    if (i % 1100 == 1099) {
      text += i % 2200 == 1099 ? std::string(kTextLimit + 1000, ' ') : ideographic_run;
      continue;
    }
    text += i % 300 == 299 ? "api_key=sk-0123456789abcdefghij " : "ab é字😀 ";
  }
  text += "end";
  // A masked credential comes whole: a message closes when the next one would not fit it.
  const std::size_t masked_credential =
      utf8::count_chars(adapter::redact("api_key=sk-0123456789abcdefghij "));
  struct Case {
    std::string name;
    std::string_view kind;
    std::size_t most_chars;  // of a delta: 1, or up to this many
    bool taken;              // the queue taken now and then
  };
  const Case cases[] = {
      {"text, never taken", message_kind::kText, 1, false},
      {"text, taken now and then", message_kind::kText, 7, true},
      {"thinking, never taken", message_kind::kThinking, 1, false},
      {"thinking, taken now and then", message_kind::kThinking, 7, true},
      {"a plan, never taken", message_kind::kPlan, 1, false},
      {"a plan, taken now and then", message_kind::kPlan, 7, true},
      {"text and thinking by turns", {}, 1, false},
      {"text in long deltas", message_kind::kText, 3 * kTextLimit, false},
  };
  const std::string opening = "计划如下\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    MessageBatch queued;
    MessageBatch posted;
    TurnText turn;
    const auto take = [&] {
      while (!queued.empty()) {
        for (auto& message : take_next_batch(queued)) posted.push_back(std::move(message));
      }
    };
    std::map<std::string_view, std::string> written;  // by the kind of message it becomes
    if (c.kind == message_kind::kPlan) {
      on_output(queued, turn, opening);
      written[message_kind::kPlan] = opening;
    }
    std::string_view rest = text;
    std::size_t fed = 0;  // characters of the text
    std::size_t next_check = 0;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t chars = 1 + random() % c.most_chars;
      const std::string_view delta = utf8::truncate_chars(rest, chars);
      rest.remove_prefix(delta.size());
      fed += utf8::count_chars(delta);
      const bool thinking = c.kind == message_kind::kThinking || (c.kind.empty() && i / 500 % 2);
      if (thinking) {
        on_thinking(queued, turn, delta);
        written[message_kind::kThinking] += delta;
      } else {
        on_output(queued, turn, delta);
        written[c.kind == message_kind::kPlan ? message_kind::kPlan : message_kind::kText] += delta;
      }
      if (c.taken && random() % 1000 == 0) take();
      // What the turn counts as it goes is what a count of the whole gives (looked at every few
      // hundred characters: a wrong count stays wrong until its message closes).
      if (fed < next_check) continue;
      next_check = fed + 499;
      EXPECT_EQ(turn.plan_chars, utf8::count_chars(turn.plan_masked));
      const LastQueued& known = turn.last_queued;
      if (!queued.empty() && known.serial == queued.back().serial &&
          known.bytes == queued.back().content.size()) {
        EXPECT_EQ(known.chars, utf8::count_chars(queued.back().content));
      }
    }
    end_turn_text(queued, turn);
    take();
    std::map<std::string_view, std::string> joined;
    std::size_t short_ones = 0;
    for (std::size_t i = 0; i < posted.size(); ++i) {
      const std::size_t chars = utf8::count_chars(posted[i].content);
      EXPECT_LE(chars, kTextLimit);
      const bool closed = i + 1 < posted.size() && posted[i + 1].kind == posted[i].kind;
      if (closed && chars + masked_credential < kTextLimit) ++short_ones;
      joined[posted[i].kind] += posted[i].content;
    }
    EXPECT_EQ(joined.size(), written.size());
    for (const auto& [kind, text_of_kind] : written) {
      // Of a blank run longer than a message, only what fits is sent.
      EXPECT_EQ(visible(joined[kind]), visible(adapter::redact(text_of_kind))) << kind;
    }
    // One character at a time and nothing taken: each message is full before the next opens,
    // but for a masked credential that did not fit.
    if (c.most_chars == 1 && !c.taken) {
      EXPECT_EQ(short_ones, 0u);
    }
  }
}

TEST(TurnMessages, TextJoinsAMessageAnotherHandGrewAsItNowIs) {
  // The turn keeps the count of the message it queued text into; text another hand joined to
  // that message since is counted too.
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "字";
  MessageBatch batch;
  TurnText turn;
  on_output(batch, turn, cjk100);
  push_stream_message(batch, message_kind::kText, std::nullopt, std::string(7850, 'x'));
  on_output(batch, turn, cjk100);
  end_turn_text(batch, turn);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].content, cjk100 + std::string(7850, 'x'));
  EXPECT_EQ(batch[1].content, cjk100);
}

TEST(TurnMessages, AMessageQueuedWhereATakenOneLayIsCountedAgain) {
  // Once the batch is taken, the message the turn queued text into last is gone, and its memory
  // may hold the next message queued: the same bytes at the same address, but other text.
  std::string cjk2000;
  for (int i = 0; i < 2000; ++i) cjk2000 += "字";
  MessageBatch queued;
  TurnText turn;
  on_output(queued, turn, cjk2000);
  ASSERT_EQ(queued.size(), 1u);
  MessageBatch taken = take_next_batch(queued);
  ASSERT_EQ(taken.size(), 1u);
  // Another hand queues 6,000 characters into the very memory the turn's 2,000 lay in.
  std::string reused = std::move(taken[0].content);
  const char* const address = reused.data();
  reused.assign(reused.size(), 'x');
  ASSERT_EQ(reused.data(), address);
  push_message(queued, message_kind::kText, std::nullopt, std::move(reused));
  ASSERT_EQ(queued.back().content.data(), address);
  on_output(queued, turn, cjk2000 + cjk2000);
  end_turn_text(queued, turn);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].content, std::string(6000, 'x'));
  EXPECT_EQ(queued[1].content, cjk2000 + cjk2000);
}

TEST(TurnMessages, TwoTurnsQueuingIntoOneBatchKeepEachMessageWithinTheLimit) {
  // Two turns by turns into one batch, taken now and then: each message is queued by either
  // turn, joined by the other, freed when taken and its memory used again. What each turn
  // counts as it goes is what a count gives, no message is over the limit, and every character
  // each turn wrote is sent once. One turn writes one and three bytes a character, the other two
  // and four, so that a message of either may have the bytes of a message of the other.
  struct Writer {
    std::string_view narrow;  // one character
    std::string_view wide;
    TurnText turn;
    std::size_t narrow_written = 0;
    std::size_t wide_written = 0;
  };
  Writer writers[2] = {{"a", "字", {}, 0, 0}, {"é", "😀", {}, 0, 0}};
  std::mt19937 random(11);
  MessageBatch queued;
  MessageBatch posted;
  const auto check_queued = [&](std::size_t step) {
    for (const Writer& w : writers) {
      const LastQueued& known = w.turn.last_queued;
      if (queued.empty() || known.serial != queued.back().serial ||
          known.bytes != queued.back().content.size()) {
        continue;
      }
      ASSERT_EQ(known.chars, utf8::count_chars(queued.back().content)) << "step " << step;
    }
    for (const auto& m : queued) {
      ASSERT_LE(utf8::count_chars(m.content), kTextLimit) << "step " << step;
    }
  };
  for (std::size_t step = 0; step < 4000; ++step) {
    Writer& w = writers[random() % 2];
    const std::size_t narrow = random() % 400;
    const std::size_t wide = random() % 400;
    std::string delta;
    for (std::size_t i = 0; i < narrow; ++i) delta += w.narrow;
    for (std::size_t i = 0; i < wide; ++i) delta += w.wide;
    w.narrow_written += narrow;
    w.wide_written += wide;
    if (random() % 2 == 0) {
      on_output(queued, w.turn, delta);
    } else {
      on_thinking(queued, w.turn, delta);
    }
    if (random() % 8 == 0) {
      // The batch taken and sent: its messages freed before the next is queued.
      for (auto& message : take_next_batch(queued)) posted.push_back(std::move(message));
    }
    check_queued(step);
    if (HasFatalFailure()) return;
  }
  for (Writer& w : writers) end_turn_text(queued, w.turn);
  while (!queued.empty()) {
    for (auto& message : take_next_batch(queued)) posted.push_back(std::move(message));
  }
  std::string all;
  for (const auto& m : posted) {
    EXPECT_LE(utf8::count_chars(m.content), kTextLimit);
    all += m.content;
  }
  const auto occurrences = [&](std::string_view character) {
    std::size_t n = 0;
    for (std::size_t at = all.find(character); at != std::string::npos;
         at = all.find(character, at + character.size())) {
      ++n;
    }
    return n;
  };
  for (const Writer& w : writers) {
    EXPECT_EQ(occurrences(w.narrow), w.narrow_written) << w.narrow;
    EXPECT_EQ(occurrences(w.wide), w.wide_written) << w.wide;
  }
}

TEST(CompletedResponse, AnswerOrFallback) {
  struct Case {
    std::string name;
    std::string answer;
    std::string messages;
    TerminalResult result;
  };
  const std::string long_answer = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "答";
    return s;
  }();
  const Case cases[] = {
      {"trimmed answer", "  \n完成了\n ", "FINAL_RESPONSE:完成了\n",
       TerminalResult::succeeded("完成了")},
      {"blank answer takes the fallback", " \n\n \n", "FINAL_RESPONSE:没有答复\nERROR:没有答复\n",
       TerminalResult::failed("没有答复", "TASK_OUTCOME_UNCONFIRMED")},
      {"long answer: clipped summary, whole content", long_answer,
       "FINAL_RESPONSE:" + long_answer + "\n",
       TerminalResult::succeeded(utf8::clip(long_answer, 1900))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    const TerminalResult got =
        record_completed_response(batch, c.answer, "没有答复", "TASK_OUTCOME_UNCONFIRMED");
    EXPECT_EQ(describe_batch(batch), c.messages);
    EXPECT_EQ(got, c.result);
  }
  EXPECT_EQ(utf8::count_chars(utf8::clip(long_answer, 1900)), 1901u);
}

TEST(CompletedResponse, ContentOverTheLimitIsClipped) {
  MessageBatch batch;
  push_stream_message(batch, message_kind::kFinalResponse, std::nullopt, "前");
  const TerminalResult got = record_completed_response(batch, std::string(9000, 'a'), "f", "C");
  ASSERT_EQ(batch.size(), 2u);  // the earlier final response is full enough not to join
  // With its ellipsis the content stays within one message.
  EXPECT_EQ(batch[1].content, std::string(7999, 'a') + "…");
  EXPECT_TRUE(got.success);
}

}  // namespace
}  // namespace dravon::execution_loop
