// Credentials that an agent streams in pieces: each piece is masked on its own by the event
// builders, so the transcript and the answer join the agent's own pieces and mask the join.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/message_batches.hpp"
#include "execution/messages.hpp"
#include "providers/agents/claude_code.hpp"
#include "providers/agents/codex.hpp"
#include "providers/events.hpp"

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
    if (const auto* e = std::get_if<adapter::Thinking>(&event)) on_thinking(queued, e->joinable());
  }
  end_public_plan(queued, turn);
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
    on_thinking(queued, std::get<adapter::Thinking>(adapter::thinking(piece)).joinable());
  }
  for (const char* piece : {"计划：\n1. 用 tok", "en=ab", "c123 登录"}) {
    on_output(queued, turn, std::get<adapter::Output>(adapter::output(piece)).joinable());
  }
  end_public_plan(queued, turn);
  std::string sent;
  for (const auto& message : take_next_batch(queued)) {
    sent += std::string(message.kind) + ":" + message.content + "\n";
  }
  EXPECT_EQ(sent, "THINKING:password=[已脱敏]\nPLAN:计划：\n1. 用 token=[已脱敏] 登录\n");
}

}  // namespace
}  // namespace dravon::execution_loop
