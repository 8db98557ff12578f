// Credentials that an agent streams in pieces: each piece is masked on its own by the event
// builders, so the transcript and the answer join the agent's own pieces and mask the join; the
// transcript's batches and its join limit cut the stream only where no credential lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/attempt_fixture.hpp"
#include "execution/message_batches.hpp"
#include "execution/messages.hpp"
#include "providers/agents/claude_code.hpp"
#include "providers/agents/codex.hpp"
#include "providers/events.hpp"
#include "providers/redact.hpp"

namespace dravon::execution_loop {
namespace {

namespace adapter = providers::adapter;

const std::string kKey = "sk-live-0123456789abcdef0123456789";

// What leaves the loop for one turn: the messages as sent, and the answer.
struct Posted {
  std::string messages;
  std::string answer;
};

Posted run_turn(const std::vector<adapter::ProviderEvent>& events) {
  MessageBatch queued;
  TurnText turn;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<adapter::Output>(&event)) {
      on_output(queued, turn, e->joinable());
    }
    if (const auto* e = std::get_if<adapter::Thinking>(&event))
      on_thinking(queued, turn, e->joinable());
  }
  end_turn_text(queued, turn);
  Posted posted;
  posted.answer = turn_answer(turn);
  (void)record_completed_response(queued, posted.answer, "fallback", "CODE");
  while (!queued.empty()) {
    for (const auto& message : take_next_batch(queued)) {
      posted.messages += std::string(message.kind) + ":" + message.content + "\n";
    }
  }
  return posted;
}

// The pieces as the event builders make them: each masked on its own.
std::vector<adapter::ProviderEvent> outputs(const std::vector<std::string>& pieces) {
  std::vector<adapter::ProviderEvent> events;
  for (const auto& piece : pieces) events.push_back(adapter::output(piece));
  return events;
}

std::vector<adapter::ProviderEvent> decoded(
    const std::vector<std::string>& lines,
    const std::function<std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>(
        std::string_view)>& decode) {
  std::vector<adapter::ProviderEvent> events;
  for (const auto& line : lines) {
    auto decoded_line = decode(line);
    EXPECT_TRUE(decoded_line.has_value()) << line;
    if (decoded_line) events.insert(events.end(), decoded_line->begin(), decoded_line->end());
  }
  return events;
}

TEST(StreamedSecrets, AKeyStreamedInFourDeltasIsMaskedInTheMessageAndTheAnswer) {
  const std::vector<std::string> deltas = {"api", "_key", "=", kKey};
  std::vector<std::string> claude_lines;
  std::vector<std::string> codex_lines;
  for (const auto& delta : deltas) {
    claude_lines.push_back(
        json::dump_compact(json::Json{{"type", "stream_event"},
                                      {"event",
                                       {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", delta}}}}}}));
    codex_lines.push_back(json::dump_compact(
        json::Json{{"method", "item/agentMessage/delta"}, {"params", {{"delta", delta}}}}));
  }
  struct Case {
    const char* agent;
    std::vector<adapter::ProviderEvent> events;
  };
  const std::vector<Case> cases = {
      {"Claude Code", decoded(claude_lines, providers::claude_code::decode)},
      {"Codex", decoded(codex_lines, providers::codex::decode)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    ASSERT_EQ(c.events.size(), 4U);  // every piece passes the decoder on its own
    const Posted posted = run_turn(c.events);
    EXPECT_EQ(posted.answer, "api_key=[已脱敏]");
    EXPECT_EQ(posted.messages, "TEXT:api_key=[已脱敏]\nFINAL_RESPONSE:api_key=[已脱敏]\n");
  }
}

// Every way of cutting a text into a few pieces, at character boundaries.
std::vector<std::vector<std::string>> cuttings(const std::string& text) {
  std::vector<std::size_t> bounds;
  for (std::size_t pos = 0; pos < text.size();) {
    bounds.push_back(pos);
    if (!utf8::decode_at(text, pos)) ++pos;
  }
  bounds.push_back(text.size());
  std::vector<std::vector<std::string>> out = {{text}};
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    out.push_back({text.substr(0, bounds[i]), text.substr(bounds[i])});
    for (std::size_t j = i + 1; j + 1 < bounds.size(); ++j) {
      out.push_back({text.substr(0, bounds[i]), text.substr(bounds[i], bounds[j] - bounds[i]),
                     text.substr(bounds[j])});
    }
  }
  // Token-sized pieces of three characters, as models stream them.
  std::vector<std::string> small;
  for (std::size_t i = 0; i + 1 < bounds.size(); i += 3) {
    const std::size_t end = bounds[std::min(i + 3, bounds.size() - 1)];
    small.push_back(text.substr(bounds[i], end - bounds[i]));
  }
  out.push_back(small);
  return out;
}

TEST(StreamedSecrets, EveryCuttingKeepsTheSecretMasked) {
  struct Case {
    std::string text;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"use api_key=" + kKey + " here", kKey},
      {"cfg {\"password\": \"hunter2-xyz\"} ok", "hunter2-xyz"},
      {"Authorization: Bearer abc.def.ghi\nnext", "abc.def.ghi"},
      {"authorization: {} token=S3CR3T-VALUE", "S3CR3T-VALUE"},
      {"header x-api-key: k-1234567890", "k-1234567890"},
      {"task dvtt_" + std::string(64, 'c') + " done", std::string(64, 'c')},
      {"secret=短密钥值 end", "短密钥值"},
      {R"({"api_key": "sk-quoted-777"})", "sk-quoted-777"},
      {"password= \"quoted pass\" end", "quoted pass"},
  };
  for (const Case& c : cases) {
    for (const auto& pieces : cuttings(c.text)) {
      std::string cut;
      for (const auto& piece : pieces) cut += "|" + piece;
      SCOPED_TRACE(cut);
      const Posted posted = run_turn(outputs(pieces));
      EXPECT_EQ(posted.messages.find(c.secret), std::string::npos) << posted.messages;
      EXPECT_EQ(posted.answer.find(c.secret), std::string::npos) << posted.answer;
    }
  }
}

TEST(StreamedSecrets, TextWithoutSecretsPassesUnchanged) {
  for (const std::string text :
       {"读完了。仓库只有一个 README，共 3 个文件。",
        "tokens used: 1200; keys pressed, secrets kept", "a = b, c: {d}, \"e\" & f"}) {
    for (const auto& pieces : cuttings(text)) {
      SCOPED_TRACE(pieces.size());
      const Posted posted = run_turn(outputs(pieces));
      EXPECT_EQ(posted.answer, text);
      EXPECT_EQ(posted.messages, "TEXT:" + text + "\nFINAL_RESPONSE:" + text + "\n");
    }
  }
}

TEST(StreamedSecrets, JoinedThinkingAndPlansAreMaskedToo) {
  MessageBatch queued;
  TurnText turn;
  for (const char* piece : {"pass", "word", "=", "hunter2"}) {
    on_thinking(queued, turn, std::get<adapter::Thinking>(adapter::thinking(piece)).joinable());
  }
  for (const char* piece : {"计划：\n1. 用 tok", "en=ab", "c123 登录"}) {
    on_output(queued, turn, std::get<adapter::Output>(adapter::output(piece)).joinable());
  }
  end_turn_text(queued, turn);
  std::string sent;
  for (const auto& message : take_next_batch(queued)) {
    sent += std::string(message.kind) + ":" + message.content + "\n";
  }
  // The thinking ends where the text starts.
  EXPECT_EQ(sent, "THINKING:password=[已脱敏]\nPLAN:计划：\n1. 用 token=[已脱敏] 登录\n");
}

// One text streamed in pieces, a batch taken after each piece while the turn goes on and the
// rest at its end: the contents posted, in order.
std::vector<std::string> posted_after_each_piece(const std::vector<std::string>& pieces,
                                                 std::string_view kind) {
  MessageBatch queued;
  TurnText turn;
  std::vector<std::string> posted;
  for (const std::string& piece : pieces) {
    if (kind == message_kind::kText) {
      on_output(queued, turn, piece);
    } else {
      on_thinking(queued, turn, piece);
    }
    for (const auto& message : take_next_batch(queued)) posted.push_back(message.content);
  }
  end_turn_text(queued, turn);
  for (const auto& message : take_next_batch(queued)) posted.push_back(message.content);
  EXPECT_TRUE(queued.empty());  // nothing held is left behind
  return posted;
}

std::string joined(const std::vector<std::string>& contents) {
  std::string out;
  for (const std::string& content : contents) out += content;
  return out;
}

TEST(StreamedSecrets, BatchesCutAtEveryPositionPostNoPieceOfASecret) {
  struct Case {
    std::string text;
    std::string secret;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"task dvtt_" + hex + " done", hex},
      {"Authorization: Bearer abc.def-ghi\nnext", "abc.def-ghi"},
      {"then Bearer eyJhbGciOi.e30 and more", "eyJhbGciOi.e30"},
      {"use api_key=" + kKey + " here", kKey},
      {"cfg {\"password\": \"hunter2 xyz\"} ok", "hunter2 xyz"},
      {"secret=短密钥值 end", "短密钥值"},
  };
  for (const Case& c : cases) {
    for (const std::string_view kind : {message_kind::kText, message_kind::kThinking}) {
      for (const auto& pieces : cuttings(c.text)) {
        std::string cut;
        for (const auto& piece : pieces) cut += "|" + piece;
        SCOPED_TRACE(std::string(kind) + cut);
        const std::vector<std::string> posted = posted_after_each_piece(pieces, kind);
        const std::string whole = adapter::redact(joined(pieces));
        EXPECT_EQ(joined(posted), whole);
        for (const std::string& content : posted) {
          // No piece of the secret of three characters or more that the whole would hide.
          for (std::size_t i = 0; i + 3 <= c.secret.size(); ++i) {
            const std::string piece = c.secret.substr(i, 3);
            if (whole.find(piece) != std::string::npos) continue;
            EXPECT_EQ(content.find(piece), std::string::npos) << content;
          }
        }
      }
    }
  }
}

TEST(StreamedSecrets, TextWithoutSecretsPostedInBatchesArrivesWhole) {
  for (const std::string text :
       {"读完了。仓库只有一个 README，共 3 个文件。", "tokens used: 1200; the secret santa",
        "a = b, c: {d}, \"e\" & f to"}) {
    for (const auto& pieces : cuttings(text)) {
      SCOPED_TRACE(pieces.size());
      EXPECT_EQ(joined(posted_after_each_piece(pieces, message_kind::kText)), text);
    }
  }
}

TEST(StreamedSecrets, TheJoinLimitCutsNoCredential) {
  const std::string hex = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  const std::string token = "dvtt_" + hex;
  // The limit falls before, inside and after the token.
  for (std::size_t before = 8000 - token.size() - 2; before <= 8001; ++before) {
    SCOPED_TRACE(before);
    const std::string filler(before, 'z');
    const std::vector<std::string> pieces = {filler, token.substr(0, 10), token.substr(10),
                                             " end " + std::string(9000, 'y')};
    MessageBatch queued;
    TurnText turn;
    for (const std::string& piece : pieces) on_output(queued, turn, piece);
    end_turn_text(queued, turn);
    const MessageBatch batch = take_next_batch(queued);
    std::vector<std::string> posted;
    for (const auto& message : batch) {
      EXPECT_LE(utf8::count_chars(message.content), kTextLimit);
      posted.push_back(message.content);
    }
    EXPECT_EQ(joined(posted), adapter::redact(filler + token + " end " + std::string(9000, 'y')));
  }
}

std::vector<std::string> deltas_of(std::string_view text, std::size_t chars);

// A turn fed delta by delta, text or thinking, with a batch taken after some deltas: the
// messages posted and the answer.
struct TurnStep {
  std::string_view kind;
  std::string text;
  bool batch_after = false;
};

struct Transcript {
  MessageBatch posted;
  std::string answer;
};

// One event of a whole turn, as the pump hands it on.
struct TurnEvent {
  enum class Kind { kText, kThinking, kToolCall, kProgress, kPlan, kApproval, kBatch } kind;
  std::string text;
};

Transcript run_turn_events(const std::vector<TurnEvent>& events) {
  MessageBatch queued;
  TurnText turn;
  Transcript transcript;
  const auto take = [&] {
    while (!queued.empty()) {
      for (auto& message : take_next_batch(queued)) transcript.posted.push_back(std::move(message));
    }
  };
  for (const TurnEvent& event : events) {
    switch (event.kind) {
      case TurnEvent::Kind::kText:
        on_output(queued, turn, event.text);
        break;
      case TurnEvent::Kind::kThinking:
        on_thinking(queued, turn, event.text);
        break;
      case TurnEvent::Kind::kToolCall:
        on_tool_call(queued, turn, "Bash", event.text);
        break;
      case TurnEvent::Kind::kProgress:
        on_progress(queued, turn, event.text);
        break;
      case TurnEvent::Kind::kPlan:
        on_plan(queued, turn, event.text);
        break;
      case TurnEvent::Kind::kApproval:
        end_text_blocks(queued, turn);
        break;
      case TurnEvent::Kind::kBatch:
        take();
        break;
    }
  }
  end_turn_text(queued, turn);
  transcript.answer = turn_answer(turn);
  take();
  return transcript;
}

Transcript run_steps(const std::vector<TurnStep>& steps) {
  std::vector<TurnEvent> events;
  for (const TurnStep& step : steps) {
    events.push_back(
        {step.kind == message_kind::kText ? TurnEvent::Kind::kText : TurnEvent::Kind::kThinking,
         step.text});
    if (step.batch_after) events.push_back({TurnEvent::Kind::kBatch, {}});
  }
  return run_turn_events(events);
}

std::vector<TurnEvent> events_of(const std::vector<TurnStep>& steps) {
  std::vector<TurnEvent> events;
  for (const TurnStep& step : steps) {
    events.push_back(
        {step.kind == message_kind::kText ? TurnEvent::Kind::kText : TurnEvent::Kind::kThinking,
         step.text});
  }
  return events;
}

// A text masked as one that ends where something else follows it.
std::string masked_block(std::string_view text) {
  adapter::StreamMasker masker;
  std::string out;
  masker.append(text, out);
  masker.end_text(out);
  return out;
}

// What a turn's events should post: the visible text (its plan and its text), the thinking and
// the answer's text, each masked block by block. A block of the visible text ends at a tool
// call, a progress note, a plan event, an approval or visible thinking; one of the thinking at
// anything but thinking. A blank chunk is held, switching nothing, until the next visible one of
// its kind (or until more than a message's worth is held) and goes with it; a tool call drops
// it. The answer reads the visible chunks as they come, blank or not.
struct MaskedStreams {
  std::string visible;
  std::string thinking;
  std::string answer;
};

MaskedStreams masked_streams(const std::vector<TurnEvent>& events) {
  struct Stream {
    std::string block;
    std::string blank;
    std::size_t blank_chars = 0;
    std::string masked;
    void end() {
      masked += masked_block(block);
      block.clear();
    }
    // Whether the chunk is visible text of its stream now (not held).
    bool take(std::string_view chunk) {
      if (utf8::trim(chunk).empty()) {
        blank += chunk;
        blank_chars += utf8::count_chars(chunk);
        if (blank_chars <= kTextLimit) return false;
        chunk = {};
      }
      block += blank;
      block += chunk;
      blank.clear();
      blank_chars = 0;
      return true;
    }
  };
  Stream visible;
  Stream thinking;
  Stream answer;
  for (const TurnEvent& event : events) {
    switch (event.kind) {
      case TurnEvent::Kind::kText:
        answer.block += event.text;
        if (visible.take(event.text)) thinking.end();
        break;
      case TurnEvent::Kind::kThinking:
        if (thinking.take(event.text)) {
          visible.end();
          answer.end();
        }
        break;
      case TurnEvent::Kind::kBatch:
        break;
      case TurnEvent::Kind::kToolCall:
        visible.blank.clear();
        visible.blank_chars = 0;
        thinking.blank.clear();
        thinking.blank_chars = 0;
        [[fallthrough]];
      default:
        visible.end();
        thinking.end();
        answer.end();
        break;
    }
  }
  visible.end();
  thinking.end();
  answer.end();
  return {visible.masked, thinking.masked, answer.masked};
}

// Each kind's messages, joined, are its text masked block by block; no message is over the
// limit; the answer is the end of the visible text so masked, at most the limit, starting where
// no credential nor mask lies.
void expect_masked_as_whole(const std::vector<TurnStep>& steps, const Transcript& transcript) {
  const MaskedStreams expected = masked_streams(events_of(steps));
  for (const std::string_view kind : {message_kind::kText, message_kind::kThinking}) {
    SCOPED_TRACE(kind);
    std::string posted;
    for (const auto& message : transcript.posted) {
      EXPECT_LE(utf8::count_chars(message.content), kTextLimit);
      if (message.kind == kind) posted += message.content;
    }
    EXPECT_EQ(posted, kind == message_kind::kText ? expected.visible : expected.thinking);
  }
  const std::string& whole = expected.answer;
  EXPECT_LE(utf8::count_chars(transcript.answer), kTextLimit);
  ASSERT_TRUE(whole.ends_with(transcript.answer)) << transcript.answer;
  const std::size_t start = whole.size() - transcript.answer.size();
  EXPECT_EQ(adapter::masked_text_start(whole, start), start);
}

std::string lorem(std::size_t chars) {
  std::string text;
  while (text.size() < chars) text += "lorem ipsum dolor sit amet ";
  text.resize(chars);
  return text;
}

std::vector<TurnStep> text_deltas(std::string_view text, std::size_t chars) {
  std::vector<TurnStep> steps;
  for (std::string& delta : deltas_of(text, chars)) {
    steps.push_back({message_kind::kText, std::move(delta)});
  }
  return steps;
}

TEST(StreamedSecrets, LimitsAndWindowsApplyToTheMaskedText) {
  struct Case {
    std::string name;
    std::vector<TurnStep> steps;
    std::vector<std::string> secrets;  // no piece of them is posted, nor in the answer
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto text = [](std::string delta, bool batch_after = false) {
    return TurnStep{message_kind::kText, std::move(delta), batch_after};
  };
  const auto thinking = [](std::string delta) {
    return TurnStep{message_kind::kThinking, std::move(delta)};
  };
  std::vector<Case> cases;
  // The answer's last 8000 characters around a credential near the start.
  for (const std::size_t filler : {7950U, 7965U, 7980U, 7986U, 7990U, 7993U}) {
    cases.push_back({"answer after a task token, filler " + std::to_string(filler),
                     {text("Key dvtt_" + hex + " "), text(lorem(filler)), text(" end.")},
                     {hex}});
    cases.push_back({"answer after a named value, filler " + std::to_string(filler),
                     {text("api_key=S3cr3tValue-0123456789 "), text(lorem(filler)), text(" end.")},
                     {"S3cr3tValue-0123456789"}});
  }
  cases.push_back(
      {"a first delta longer than the limit",
       {text(std::string(100, 'a') + " token=Va1ueAfterAHundred " + lorem(8000) + "。")},
       {"Va1ueAfterAHundred"}});
  cases.push_back({"a credential open when a batch is taken",
                   {text("see Bearer QJV789", true), text("QJV789QJV789 " + lorem(7990) + "。")},
                   {"QJV789QJV789"}});
  std::string dense;
  while (dense.size() < 8000) dense += "x password=ab y ";
  std::vector<TurnStep> full = text_deltas(dense + "。", 50);
  cases.push_back({"masking lengthens full messages", full, {}});
  cases.push_back({"thinking ends where text starts",
                   {thinking("token=abc123secret"), text("visible"), thinking("think 。")},
                   {"abc123secret"}});
  std::vector<TurnStep> long_value =
      text_deltas("token=" + std::string(20000, 'v') + " done.", 700);
  cases.push_back({"a value longer than the limit", long_value, {"vvvvvvvv"}});
  std::vector<TurnStep> long_thinking = {thinking("password: \"" + std::string(9000, 'w')),
                                         thinking(std::string(9000, 'w') + "\" ok。"), text("。")};
  cases.push_back({"a quoted thinking value longer than the limit", long_thinking, {"wwwwwwww"}});
  std::vector<TurnStep> blanks = {text("a")};
  for (int i = 0; i < 90; ++i) blanks.push_back(text(std::string(100, ' ')));
  blanks.push_back(text("b"));
  cases.push_back({"a blank run longer than the limit", blanks, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript transcript = run_steps(c.steps);
    expect_masked_as_whole(c.steps, transcript);
    for (const std::string& secret : c.secrets) {
      const std::string piece = secret.substr(0, std::min<std::size_t>(secret.size(), 8));
      for (const auto& message : transcript.posted) {
        EXPECT_EQ(message.content.find(piece), std::string::npos) << message.content;
      }
      for (std::size_t i = 0; i + 6 <= secret.size(); ++i) {
        EXPECT_EQ(transcript.answer.find(secret.substr(i, 6)), std::string::npos)
            << transcript.answer.substr(0, 120);
      }
    }
  }
  // The blanks between the two words arrive whole.
  std::string posted;
  for (const auto& message : run_steps(blanks).posted) posted += message.content;
  EXPECT_EQ(posted, "a" + std::string(9000, ' ') + "b");
}

// Pieces of text rich in credential shapes, for random texts.
std::vector<std::string> credential_pieces() {
  const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  return {"lorem ",
          "读取",
          "a",
          "config",
          " ",
          "  ",
          "\n",
          "\t",
          ",",
          "&",
          "}",
          "{",
          "\"",
          ":",
          "=",
          ": ",
          "\\",
          "token",
          "Password",
          "api_key",
          "Authorization",
          "secret",
          "x-api-key",
          "access_token",
          "Bearer ",
          "dvtt_",
          "DVBK_",
          hex,
          hex.substr(0, 40),
          "S3CRETvalue",
          "Basic abc",
          "tokens",
          "\xE3\x80\x80"};
}

// Random texts with credentials, cut into random deltas of text and thinking, with batches taken
// at random: each kind posted is its text masked block by block, whatever the batches.
TEST(StreamedSecrets, RandomTextsInRandomDeltasPostEachBlockMasked) {
  const std::vector<std::string> pieces = credential_pieces();
  std::mt19937_64 random(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 120; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 60)(random);
    for (int i = 0; i < count; ++i) {
      if (percent(random) < 2) {
        text += std::string(std::uniform_int_distribution<std::size_t>(7990, 9000)(random), 'q');
      } else {
        text += pieces[pick(random)];
      }
    }
    std::vector<TurnStep> steps;
    const std::vector<std::string> deltas =
        deltas_of(text, std::uniform_int_distribution<std::size_t>(1, 40)(random));
    for (const std::string& delta : deltas) {
      steps.push_back({percent(random) < 70 ? message_kind::kText : message_kind::kThinking, delta,
                       percent(random) < 30});
    }
    steps.push_back({message_kind::kText, "。"});
    steps.push_back({message_kind::kThinking, "。"});
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text.substr(0, 400));
    expect_masked_as_whole(steps, run_steps(steps));
    if (HasFailure()) break;
  }
}

// The text without its white space: blanks before a tool call are not sent, and a blank run too
// long for a message loses its front, but no other character changes.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (const std::string_view word : utf8::split_white_space(text)) out += word;
  return out;
}

// The visible text of a turn (its plan and its text) and its thinking, each masked block by
// block whatever the batches; no message blank nor over the limit; the answer the end of the
// visible text so masked.
void expect_turn_masked_as_whole(const std::vector<TurnEvent>& events,
                                 const Transcript& transcript) {
  std::string posted_visible;
  std::string posted_thinking;
  for (const auto& message : transcript.posted) {
    EXPECT_FALSE(utf8::trim(message.content).empty()) << message.kind;
    EXPECT_LE(utf8::count_chars(message.content), kTextLimit);
    // Plan events and progress notes are their own messages, outside the streams.
    const bool own = std::any_of(events.begin(), events.end(), [&](const TurnEvent& event) {
      return (event.kind == TurnEvent::Kind::kPlan || event.kind == TurnEvent::Kind::kProgress) &&
             event.text == message.content;
    });
    if (own) continue;
    if (message.kind == message_kind::kText || message.kind == message_kind::kPlan) {
      posted_visible += message.content;
    }
    if (message.kind == message_kind::kThinking) posted_thinking += message.content;
  }
  const MaskedStreams expected = masked_streams(events);
  EXPECT_EQ(without_blanks(posted_visible), without_blanks(expected.visible));
  EXPECT_EQ(without_blanks(posted_thinking), without_blanks(expected.thinking));
  EXPECT_LE(utf8::count_chars(transcript.answer), kTextLimit);
  EXPECT_TRUE(without_blanks(expected.answer).ends_with(without_blanks(transcript.answer)))
      << transcript.answer;
}

// Whatever ends the plan ends its text: a value open there is masked up to there, and the text
// after it is masked as a text of its own.
TEST(StreamedSecrets, ACredentialOpenWhereThePlanEndsIsMaskedUpToThere) {
  using K = TurnEvent::Kind;
  struct Case {
    std::string name;
    std::vector<TurnEvent> events;
    std::string messages;  // "KIND:content" lines
  };
  const std::vector<Case> cases = {
      {"a tool call inside a named value",
       {{K::kText, "计划如下：\n1. 用 SECRET_TOKEN=48VG"},
        {K::kToolCall, "ls"},
        {K::kText, "421F 登录"}},
       "PLAN:计划如下：\n1. 用 SECRET_TOKEN=[已脱敏]\nTOOL_CALL:ls\nTEXT:421F 登录\n"},
      {"a progress note inside a bearer value",
       {{K::kText, "Plan: call with Bearer 4+G0"},
        {K::kProgress, "进展"},
        {K::kText, "JM9073095V. next"}},
       "PLAN:Plan: call with Bearer [已脱敏]\nPROGRESS:进展\nTEXT:JM9073095V. next\n"},
      {"a plan event inside a value",
       {{K::kText, "3步计划：api_key=sk-"}, {K::kPlan, "1. a"}, {K::kText, "live-77 ok"}},
       "PLAN:3步计划：api_key=[已脱敏]\nPLAN:1. a\nTEXT:live-77 ok\n"},
      {"an approval inside a value",
       {{K::kText, "计划：password=hun"}, {K::kApproval, ""}, {K::kText, "ter2 ok"}},
       "PLAN:计划：password=[已脱敏]\nTEXT:ter2 ok\n"},
      {"thinking inside a value",
       {{K::kText, "计划：token=ab"}, {K::kThinking, "想"}, {K::kText, "cd ok"}},
       "PLAN:计划：token=[已脱敏]\nTHINKING:想\nTEXT:cd ok\n"},
      {"a batch taken inside a value",
       {{K::kText, "计划：token=ab"}, {K::kBatch, ""}, {K::kText, "cd ok"}, {K::kToolCall, "x"}},
       "PLAN:计划：token=[已脱敏] ok\nTOOL_CALL:x\n"},
      {"the turn ends with a name in the plan",
       {{K::kText, "计划：\n1. 取 token"}},
       "PLAN:计划：\n1. 取 token\n"},
      {"a separator ends the plan",
       {{K::kText, "计划：\n1. 取 token:"}, {K::kToolCall, "ls"}, {K::kText, "<!-- x -->"}},
       "PLAN:计划：\n1. 取 token:\nTOOL_CALL:ls\nTEXT:<!-- x -->\n"},
      {"a blank before a tool call parts a bearer from its value",
       {{K::kText, "see Bearer"}, {K::kText, " "}, {K::kToolCall, "ls"}, {K::kText, "abc123 ok"}},
       "TEXT:see Bearer\nTOOL_CALL:ls\nTEXT:abc123 ok\n"},
      {"the same in the thinking",
       {{K::kThinking, "see Bearer"},
        {K::kThinking, " "},
        {K::kToolCall, "ls"},
        {K::kThinking, "abc123 ok"}},
       "THINKING:see Bearer\nTOOL_CALL:ls\nTHINKING:abc123 ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript transcript = run_turn_events(c.events);
    std::string messages;
    for (const auto& message : transcript.posted) {
      messages += std::string(message.kind) + ":" + message.content + "\n";
    }
    EXPECT_EQ(messages, c.messages);
    expect_turn_masked_as_whole(c.events, transcript);
  }
}

// Random whole turns: a plan opening or none, text and thinking in random deltas, and tool
// calls, progress notes, plan events, approvals and batches between them, inside credentials
// or not.
TEST(StreamedSecrets, RandomTurnsMaskEachTextBlockWholeWhateverTheBatches) {
  using K = TurnEvent::Kind;
  const std::vector<std::string> pieces = credential_pieces();
  const std::vector<std::string> openings = {"",          "计划如下：",    "计划", "Plan:\n",
                                             "3步计划：", "## 执行计划\n", "计"};
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 150; ++round) {
    std::string text =
        openings[std::uniform_int_distribution<std::size_t>(0, openings.size() - 1)(random)];
    // Runs longer than the limit come in deltas of their own, of a few hundred characters.
    std::vector<std::string> deltas;
    const std::size_t delta_chars = std::uniform_int_distribution<std::size_t>(1, 24)(random);
    std::string run;
    const auto cut_run = [&](std::size_t chars) {
      for (std::string& delta : deltas_of(run, chars)) deltas.push_back(std::move(delta));
      run.clear();
    };
    run = text;
    const int count = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < count; ++i) {
      if (percent(random) < 2) {
        cut_run(delta_chars);
        const char filler = percent(random) < 50 ? 'q' : ' ';
        run.assign(std::uniform_int_distribution<std::size_t>(7990, 9000)(random), filler);
        text += run;
        cut_run(500);
      } else {
        const std::string& piece = pieces[pick(random)];
        run += piece;
        text += piece;
      }
    }
    cut_run(delta_chars);
    std::vector<TurnEvent> events;
    int between = 0;
    for (std::string& delta : deltas) {
      events.push_back({percent(random) < 75 ? K::kText : K::kThinking, std::move(delta)});
      const int roll = percent(random);
      const std::string tag = "〔" + std::to_string(++between) + "〕";
      if (roll < 8) {
        events.push_back({K::kToolCall, "call" + tag});
      } else if (roll < 11) {
        events.push_back({K::kProgress, "progress" + tag});
      } else if (roll < 13) {
        events.push_back({K::kPlan, "plan" + tag});
      } else if (roll < 15) {
        events.push_back({K::kApproval, ""});
      } else if (roll < 35) {
        events.push_back({K::kBatch, ""});
      }
    }
    events.push_back({K::kText, "。"});
    events.push_back({K::kThinking, "。"});
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text.substr(0, 400));
    expect_turn_masked_as_whole(events, run_turn_events(events));
    if (HasFailure()) break;
  }
}

// A whole attempt whose agent streams credentials slowly, in small deltas, so that the pump's
// 400 ms batches and the 8000-character join limit cut the stream wherever they fall. Whatever
// the cuts, the TEXT (or THINKING) messages posted, read in order, are the streamed text masked
// as a whole: no credential, nor a piece of one, goes out plain, and nothing else changes.
namespace fixture = attempt_fixture;

constexpr std::string_view kStreamClosing =
    "\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n完成。\nDRAVON_RESULT: SUCCEEDED";

struct SlowStream {
  std::string name;
  std::string kind;  // "text" or "thinking"
  std::vector<std::string> deltas;
  int pause_ms = 0;                       // after each delta
  std::vector<std::string> kinds = {};    // of each delta, when they differ
  std::vector<std::string> secrets = {};  // beside those of the shared text
};

std::string kind_of(const SlowStream& stream, std::size_t delta) {
  return stream.kinds.empty() ? stream.kind : stream.kinds[delta];
}

// The text cut into deltas of `chars` characters.
std::vector<std::string> deltas_of(std::string_view text, std::size_t chars) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = begin;
    for (std::size_t n = 0; n < chars && end < text.size(); ++n) {
      if (!utf8::decode_at(text, end)) ++end;
    }
    out.emplace_back(text.substr(begin, end - begin));
    begin = end;
  }
  return out;
}

std::string slow_stream_scenario(const SlowStream& stream) {
  const auto line = [](json::Json members) {
    return json::Json{{"stdout", members.dump() + "\n"}};
  };
  json::Json steps = json::Json::array();
  steps.push_back(line({{"probe", "started"}, {"session", "sess-1"}}));
  for (std::size_t i = 0; i < stream.deltas.size(); ++i) {
    const std::string& delta = stream.deltas[i];
    steps.push_back(line({{"probe", kind_of(stream, i)}, {"text", delta}}));
    if (stream.pause_ms > 0) steps.push_back({{"sleep_ms", stream.pause_ms}});
  }
  steps.push_back(line({{"probe", "text"}, {"text", std::string(kStreamClosing)}}));
  steps.push_back(line({{"probe", "completed"}}));
  return json::Json{{"steps", steps}, {"runs", json::Json::array()}}.dump();
}

// The contents of the messages of one kind, batch after batch by their sequence, as the platform
// keeps them: a batch sent again (its answer late, on a busy machine) counts once, and goes
// unchanged. The requests' own order is no guide then: a first try held up in the server may be
// recorded after the batches that followed its retry.
std::vector<std::string> posted_contents(const fixture::RoutingControlPlane& cp,
                                         std::string_view kind) {
  std::map<std::uint64_t, json::Json> batches;
  for (const auto& request : cp.requests_to("POST " + fixture::kAttempt + "/messages")) {
    const json::Json body = fixture::body_of(request);
    const auto [kept, first] =
        batches.emplace(body["batchSequence"].get<std::uint64_t>(), body["messages"]);
    EXPECT_TRUE(first || kept->second == body["messages"])
        << "batch " << kept->first << " was sent again changed";
  }
  std::vector<std::string> out;
  for (const auto& batch : batches) {
    for (const auto& message : batch.second) {
      if (message["kind"] == std::string(kind))
        out.push_back(message["content"].get<std::string>());
    }
  }
  return out;
}

TEST(StreamedSecretsAttempt, CredentialsCutByBatchesOrTheJoinLimitNeverGoOutPlain) {
  const std::string hex_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hex_b = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  const std::string secrets =
      "读一下配置。The task token is dvtt_" + hex_a +
      " and it expires soon. Then curl -H 'Bearer abc.DEF-123_xyz' with "
      "api_key=sk-live-9f8e7d6c5b4a39281706 and "
      "password: \"correct horse battery\" plus a broker key dvbk_" +
      hex_b + " at the end, token=" + hex_b.substr(0, 20) +
      " too. Header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl\nThat is all.";
  std::string filler;
  while (filler.size() < 7990) filler += "lorem ipsum dolor sit amet ";
  filler.resize(7989);
  filler += ' ';

  std::string dense;
  while (dense.size() < 8000) dense += "x password=ab y ";
  std::vector<std::string> blank_run = {"a"};
  for (int i = 0; i < 90; ++i) blank_run.emplace_back(100, ' ');
  blank_run.emplace_back("b");
  const std::vector<SlowStream> streams = {
      {"100 characters a second", "text", deltas_of(secrets, 4), 40},
      {"200 characters a second", "text", deltas_of(secrets, 4), 20},
      {"400 characters a second", "text", deltas_of(secrets, 4), 10},
      {"thinking at 200 characters a second", "thinking", deltas_of(secrets, 4), 20},
      // A blank delta between a credential's name and its value.
      {"thinking with blank deltas",
       "thinking",
       {"Then Bearer", " ", "abc.DEF-123_xyz", "\n", "password", " ", "= correct horse", " ", "ok"},
       20},
      {"the join limit inside one batch",
       "text",
       {filler, "dvtt_01234", hex_a.substr(5) + " done."},
       0},
      {"a first delta longer than the limit",
       "text",
       {std::string(100, 'a') + " token=Va1ueAfterAHundred " + filler + filler},
       0,
       {},
       {"Va1ueAfterAHundred"}},
      {"a credential open when a batch is taken",
       "text",
       {"see Bearer QJV789", "QJV789QJV789 " + filler},
       600,
       {},
       {"QJV789QJV789"}},
      {"masking lengthens full messages", "text", deltas_of(dense, 50), 0},
      {"thinking ends where text starts",
       "thinking",
       {"token=abc123secret", "visible", "think ok"},
       400,
       {"thinking", "text", "thinking"},
       {"abc123secret"}},
      {"a value longer than the limit",
       "text",
       deltas_of("token=" + std::string(20000, 'v') + " done.", 2000),
       50,
       {},
       {"vvvvvvvv"}},
      {"a blank run longer than the limit", "text", blank_run, 0},
  };
  for (const SlowStream& stream : streams) {
    SCOPED_TRACE(stream.name);
    fixture::AttemptRig rig;
    rig.add_adapter(fixture::ProviderKind::kClaudeCode);
    rig.install_scenario(fixture::ProviderKind::kClaudeCode, slow_stream_scenario(stream));
    fixture::RoutingControlPlane cp(fixture::claim("CLAUDE_CODE", "读一下配置"));

    const auto result = rig.run(cp);
    ASSERT_TRUE(fixture::describe(result).starts_with("completed|")) << fixture::describe(result);

    for (const std::string kind : {"text", "thinking"}) {
      // Each run of deltas of one kind is a text of its own, masked alone.
      std::string streamed;
      std::string masked;
      std::string run;
      for (std::size_t i = 0; i < stream.deltas.size(); ++i) {
        if (kind_of(stream, i) == kind) {
          streamed += stream.deltas[i];
          run += stream.deltas[i];
        } else {
          masked += providers::adapter::redact(std::exchange(run, {}));
        }
      }
      masked += providers::adapter::redact(run);
      if (streamed.empty()) continue;
      const std::string wire_kind = kind == "text" ? "TEXT" : "THINKING";
      std::vector<std::string> posted = posted_contents(cp, wire_kind);
      if (kind == "text") {
        ASSERT_FALSE(posted.empty());
        // The closing words of the turn follow the stream in the last TEXT message.
        // What went out, should the closing words not be last: each batch's sequence, and the
        // end of each message.
        std::string tails = "batches:";
        for (const auto& request : cp.requests_to("POST " + fixture::kAttempt + "/messages")) {
          tails += " " + fixture::body_of(request)["batchSequence"].dump();
        }
        tails += "\n";
        for (const std::string& content : posted) {
          tails += "[" + std::to_string(content.size()) + ": ..." +
                   content.substr(content.size() - std::min<std::size_t>(content.size(), 120)) +
                   "]\n";
        }
        ASSERT_TRUE(posted.back().ends_with(kStreamClosing)) << tails;
        posted.back().resize(posted.back().size() - kStreamClosing.size());
        if (posted.back().empty()) posted.pop_back();
      }
      std::string joined;
      std::string listed;
      for (const std::string& content : posted) {
        EXPECT_LE(utf8::count_chars(content), kTextLimit);
        joined += content;
        listed += "[" + content.substr(0, 200) + "]\n";
      }
      EXPECT_EQ(joined, masked) << listed;
      std::vector<std::string> hidden = {hex_a.substr(5, 20), hex_b.substr(40, 20), "sk-live-9f8e",
                                         "correct horse",     "eyJhbGci",           "abc.DEF"};
      hidden.insert(hidden.end(), stream.secrets.begin(), stream.secrets.end());
      for (const std::string& secret : hidden) {
        for (const std::string& content : posted) {
          EXPECT_EQ(content.find(secret.substr(0, 12)), std::string::npos)
              << secret << " in " << content.substr(0, 200);
        }
      }
    }
  }
}

}  // namespace
}  // namespace dravon::execution_loop
