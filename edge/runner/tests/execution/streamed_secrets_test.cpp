// Credentials that an agent streams in pieces: each piece is masked on its own by the event
// builders, so the transcript and the answer join the agent's own pieces and mask the join; the
// transcript's batches and its join limit cut the stream only where no credential lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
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
  end_public_plan(queued, turn);
  Posted posted;
  posted.answer = turn_answer(turn);
  (void)record_completed_response(queued, posted.answer, "fallback", "CODE");
  while (!queued.empty()) {
    for (const auto& message : take_next_batch(queued, false)) {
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
  end_public_plan(queued, turn);
  std::string sent;
  for (const auto& message : take_next_batch(queued, false)) {
    sent += std::string(message.kind) + ":" + message.content + "\n";
  }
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
    for (const auto& message : take_next_batch(queued, true)) posted.push_back(message.content);
  }
  end_public_plan(queued, turn);
  for (const auto& message : take_next_batch(queued, false)) posted.push_back(message.content);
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
    for (const std::string& piece : pieces) {
      push_stream_message(queued, message_kind::kText, std::nullopt, piece);
    }
    const MessageBatch batch = take_next_batch(queued, false);
    std::vector<std::string> posted;
    for (const auto& message : batch) {
      EXPECT_LE(utf8::count_chars(message.content), kTextLimit);
      posted.push_back(message.content);
    }
    EXPECT_EQ(joined(posted), adapter::redact(filler + token + " end " + std::string(9000, 'y')));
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
  int pause_ms = 0;  // after each delta
};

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
  for (const std::string& delta : stream.deltas) {
    steps.push_back(line({{"probe", stream.kind}, {"text", delta}}));
    if (stream.pause_ms > 0) steps.push_back({{"sleep_ms", stream.pause_ms}});
  }
  steps.push_back(line({{"probe", "text"}, {"text", std::string(kStreamClosing)}}));
  steps.push_back(line({{"probe", "completed"}}));
  return json::Json{{"steps", steps}, {"runs", json::Json::array()}}.dump();
}

// The contents of the messages of one kind, in the order the batches were sent.
std::vector<std::string> posted_contents(const fixture::RoutingControlPlane& cp,
                                         std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& request : cp.requests_to("POST " + fixture::kAttempt + "/messages")) {
    const json::Json body = fixture::body_of(request);
    for (const auto& message : body["messages"]) {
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
  };
  for (const SlowStream& stream : streams) {
    SCOPED_TRACE(stream.name);
    fixture::AttemptRig rig;
    rig.add_adapter(fixture::ProviderKind::kClaudeCode);
    rig.install_scenario(fixture::ProviderKind::kClaudeCode, slow_stream_scenario(stream));
    fixture::RoutingControlPlane cp(fixture::claim("CLAUDE_CODE", "读一下配置"));

    const auto result = rig.run(cp);
    ASSERT_TRUE(fixture::describe(result).starts_with("completed|")) << fixture::describe(result);

    std::string streamed;
    for (const std::string& delta : stream.deltas) streamed += delta;
    const std::string kind = stream.kind == "text" ? "TEXT" : "THINKING";
    std::vector<std::string> posted = posted_contents(cp, kind);
    if (kind == "TEXT") {
      ASSERT_FALSE(posted.empty());
      // The closing words of the turn follow the stream in the last TEXT message.
      ASSERT_TRUE(posted.back().ends_with(kStreamClosing));
      posted.back().resize(posted.back().size() - kStreamClosing.size());
    }
    std::string joined;
    for (const std::string& content : posted) joined += content;
    std::string listed;
    for (const std::string& content : posted) listed += "[" + content + "]\n";
    EXPECT_EQ(joined, providers::adapter::redact(streamed)) << listed;
    for (const std::string& secret :
         std::vector<std::string>{hex_a.substr(5, 20), hex_b.substr(40, 20), "sk-live-9f8e",
                                  "correct horse", "eyJhbGci", "abc.DEF"}) {
      for (const std::string& content : posted) {
        EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << content;
      }
    }
  }
}

}  // namespace
}  // namespace dravon::execution_loop
