// Whole attempts whose answers hold a credential's name at a line's end, or words that may begin
// one, or whose text ends on a name before a tool call: the completion protocol reads each line
// whole, and the transcript's words arrive whole, before a tool call and at the turn's end,
// however the agent cuts its text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "execution/attempt_fixture.hpp"
#include "execution/probe_record.hpp"
#include "providers/agents/claude_code.hpp"
#include "providers/shared_adapter.hpp"

namespace dravon::execution_loop::answer_lines {
namespace {

using namespace attempt_fixture;

constexpr std::string_view kLinesSession = "4c2b1a09-8d7e-4f6a-9b5c-3d2e1f0a9b8c";

// Gemini as the runner drives it; Claude Code's lines read by its own decoder.
providers::adapter::SharedAdapter driven_record(ProviderKind kind) {
  if (kind == ProviderKind::kClaudeCode) {
    providers::adapter::SharedAdapter record = probe::record(kind);
    record.decode = {providers::claude_code::decode, providers::claude_code::decode_message};
    return record;
  }
  for (const auto& record : providers::provider_records()) {
    if (record.kind == kind) return record;
  }
  std::abort();
}

// What an agent prints: its opening, then each step, then its result.
struct Step {
  enum Kind : std::uint8_t { kText, kToolCall, kPause } kind = kText;
  std::string text;
};

json::Json agent_lines(ProviderKind kind, const std::vector<Step>& steps) {
  json::Json out = json::Json::array();
  const auto print = [&](const json::Json& line) {
    out.push_back(json::Json{{"stdout", line.dump() + "\n"}});
  };
  const bool gemini = kind == ProviderKind::kGemini;
  if (gemini) {
    print({{"type", "init"}, {"session_id", kLinesSession}, {"model", "gemini-x"}});
  } else {
    print({{"type", "system"}, {"subtype", "init"}, {"session_id", kLinesSession}});
  }
  for (const Step& step : steps) {
    if (step.kind == Step::kPause) {
      out.push_back(json::Json{{"sleep_ms", 600}});
    } else if (step.kind == Step::kToolCall && gemini) {
      print({{"type", "tool_use"},
             {"tool_name", "run_shell_command"},
             {"tool_id", "t1"},
             {"parameters", {{"command", step.text}}}});
      print({{"type", "tool_result"}, {"tool_id", "t1"}, {"status", "success"}, {"output", "a"}});
    } else if (step.kind == Step::kToolCall) {
      print({{"type", "assistant"},
             {"message",
              {{"role", "assistant"},
               {"content", json::Json::array({{{"type", "tool_use"},
                                               {"id", "t1"},
                                               {"name", "Bash"},
                                               {"input", {{"command", step.text}}}}})}}}});
      print({{"type", "user"},
             {"message",
              {{"role", "user"},
               {"content",
                json::Json::array(
                    {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "a"}}})}}}});
    } else if (gemini) {
      print({{"type", "message"}, {"role", "assistant"}, {"content", step.text}, {"delta", true}});
    } else {
      print({{"type", "stream_event"},
             {"event",
              {{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", step.text}}}}}});
    }
  }
  if (gemini) {
    print({{"type", "result"}, {"status", "success"}});
  } else {
    print({{"type", "result"}, {"subtype", "success"}, {"is_error", false}});
  }
  return out;
}

// What the platform received of one attempt.
struct Taken {
  std::string outcome;
  std::vector<std::string> events;    // kinds, with the failure code when there is one
  std::vector<std::string> messages;  // "KIND content", batch after batch
  std::vector<std::string> prompts;   // of the requests to a person
};

Taken run_lines(ProviderKind kind, const std::vector<Step>& steps) {
  AttemptRig rig;
  rig.add_adapter(driven_record(kind));
  (void)rig.install(kind, agent_lines(kind, steps).dump());
  RoutingControlPlane cp(
      claim(providers::adapter::provider_kind_names(kind).upper_name, "看一下配置"));
  expire_human_requests(cp);
  Taken taken;
  taken.outcome = describe(rig.run(cp));
  taken.events = posted_event_kinds(cp);
  // A batch sent again (its answer late on a busy machine) counts once.
  std::map<std::uint64_t, json::Json> batches;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    const json::Json body = body_of(request);
    batches.emplace(body["batchSequence"].get<std::uint64_t>(), body["messages"]);
  }
  for (const auto& [sequence, messages] : batches) {
    for (const auto& message : messages) {
      taken.messages.push_back(message["kind"].get<std::string>() + " " +
                               message["content"].get<std::string>());
    }
  }
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/human-requests")) {
    taken.prompts.push_back(json::parse(request.body).value_or(json::Json())["prompt"]);
  }
  return taken;
}

std::vector<std::string> contents_of(const std::vector<std::string>& messages,
                                     std::string_view kind) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kind) + " ";
  for (const std::string& message : messages) {
    if (message.starts_with(prefix)) out.push_back(message.substr(prefix.size()));
  }
  return out;
}

// How the completion protocol read the answer: the events posted, the request to a person (empty:
// none) and the final answer (empty: none).
void expect_read(const Taken& taken, const std::vector<std::string>& events,
                 const std::string& asked, const std::string& final_response) {
  EXPECT_EQ(taken.events, events);
  EXPECT_EQ(taken.prompts, asked.empty() ? std::vector<std::string>{} : std::vector{asked});
  EXPECT_EQ(contents_of(taken.messages, "FINAL_RESPONSE"),
            final_response.empty() ? std::vector<std::string>{} : std::vector{final_response});
}

// The text as one piece, as pieces each ending at a line feed, and as pieces each starting at one.
std::vector<std::vector<Step>> cut_at_line_feeds(const std::string& text) {
  std::vector<std::vector<Step>> out = {{{Step::kText, text}}};
  for (const std::size_t after : {1U, 0U}) {
    std::vector<Step> pieces;
    std::size_t begin = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      pieces.push_back({Step::kText, text.substr(begin, at + after - begin)});
      begin = at + after;
    }
    pieces.push_back({Step::kText, text.substr(begin)});
    out.push_back(std::move(pieces));
  }
  return out;
}

TEST(AnswerLines, ANameAtALinesEndLeavesTheNextLineToTheProtocol) {
  const std::vector<std::string> blocked = {"STARTED", "INPUT_REQUESTED", "FAILED:TASK_BLOCKED"};
  const std::vector<std::string> succeeded = {"STARTED", "SUCCEEDED"};
  struct Case {
    const char* name;
    std::string text;
    std::string transcript;  // the TEXT messages joined; empty: the text as printed
    std::vector<std::string> events;
    std::string asked;  // the prompt of the request to a person; empty: none
    std::string final_response;
  };
  const std::vector<Case> cases = {
      {"a password asked for",
       "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n请回复数据库的 password:\nDRAVON_RESULT: BLOCKED", "",
       blocked, "请回复数据库的 password:", ""},
      {"a token named before the marker",
       "需要你的 GitHub token:\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n请提供 GitHub token "
       "后我再继续\nDRAVON_RESULT: BLOCKED",
       "",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:TASK_BLOCKED"},
       "请提供 GitHub token 后我再继续",
       ""},
      {"an export with no value",
       "export TOKEN=\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已导出。\nDRAVON_RESULT: SUCCEEDED",
       "", succeeded, "", "已导出。"},
      {"a value on the line after its name",
       "export TOKEN=\n  abc123\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已导出。\nDRAVON_RESULT: "
       "SUCCEEDED",
       "export TOKEN=\n  [已脱敏]\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已导出。\nDRAVON_RESULT: "
       "SUCCEEDED",
       succeeded, "", "已导出。"},
      {"a name before the marker on its line",
       "请提供 token: <!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n请提供部署 token\nDRAVON_RESULT: "
       "BLOCKED",
       "",
       {"STARTED", "INTERVENTION_REQUESTED", "FAILED:TASK_BLOCKED"},
       "请提供部署 token",
       ""},
      {"a value on the name's own line",
       "export TOKEN=abc123\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已导出。\nDRAVON_RESULT: "
       "SUCCEEDED",
       "export TOKEN=[已脱敏]\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已导出。\nDRAVON_RESULT: "
       "SUCCEEDED",
       succeeded, "", "已导出。"},
  };
  for (const Case& c : cases) {
    for (const ProviderKind kind : {ProviderKind::kGemini, ProviderKind::kClaudeCode}) {
      const auto cuttings = cut_at_line_feeds(c.text);
      for (std::size_t cut = 0; cut < cuttings.size(); ++cut) {
        SCOPED_TRACE(std::string(c.name) + ", " +
                     std::string(providers::adapter::provider_kind_names(kind).upper_name) +
                     ", cutting " + std::to_string(cut));
        const Taken taken = run_lines(kind, cuttings[cut]);
        std::string transcript;
        for (const std::string& text : contents_of(taken.messages, "TEXT")) transcript += text;
        EXPECT_EQ(transcript, c.transcript.empty() ? c.text : c.transcript);
        expect_read(taken, c.events, c.asked, c.final_response);
        for (const std::string& message : taken.messages) {
          EXPECT_FALSE(message.contains("abc123")) << message;
        }
      }
    }
  }
}

// Text that ends in letters that may begin a credential's name or a platform token's prefix: they
// arrive with the words they end, before the tool call that follows and in the turn's last TEXT
// message, however long the agent pauses there (batches go out meanwhile).
TEST(AnswerLines, TheLastLettersOfTextGoWithIt) {
  const std::string answer = "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\nok\nDRAVON_RESULT: SUCCEEDED";
  for (const ProviderKind kind : {ProviderKind::kGemini, ProviderKind::kClaudeCode}) {
    SCOPED_TRACE(std::string(providers::adapter::provider_kind_names(kind).upper_name));
    const Taken taken = run_lines(kind, {{Step::kText, "Let me list the files"},
                                         {Step::kPause, ""},
                                         {Step::kToolCall, "ls"},
                                         {Step::kPause, ""},
                                         {Step::kText, answer},
                                         {Step::kPause, ""}});
    EXPECT_EQ(taken.outcome.substr(0, 10), "completed|");
    ASSERT_GE(taken.messages.size(), 3U);
    EXPECT_EQ(taken.messages[0], "TEXT Let me list the files");
    EXPECT_TRUE(taken.messages[1].starts_with("TOOL_CALL ")) << taken.messages[1];
    EXPECT_EQ(contents_of(taken.messages, "TEXT"),
              (std::vector<std::string>{"Let me list the files", answer}));
    EXPECT_EQ(contents_of(taken.messages, "FINAL_RESPONSE"), std::vector<std::string>{"ok"});
  }
}

// Text that ends on a credential's name, its separator or an open value just before a tool call
// ends there: it goes out before the call, a value masked up to there and nothing after the call
// taken as one, so the answer after the call is read whole by the completion protocol, whether
// the agent writes its text whole or a letter per chunk.
TEST(AnswerLines, TextBeforeAToolCallEndsThere) {
  const std::string marker = "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n";
  const std::string passed = marker + "All 12 tests pass.\nDRAVON_RESULT: SUCCEEDED";
  const std::vector<std::string> succeeded = {"STARTED", "SUCCEEDED"};
  struct Case {
    std::string before;
    std::string before_sent;  // empty: as written
    std::string after;
    std::vector<std::string> events;
    std::string asked;  // the prompt of the request to a person; empty: none
    std::string final_response;
  };
  const std::vector<Case> cases = {
      {"Let me check where the token:", "", passed, succeeded, "", "All 12 tests pass."},
      {"Now I'll read the password:", "", passed, succeeded, "", "All 12 tests pass."},
      {"export API_KEY=$MY_KEY", "export API_KEY=[已脱敏]", passed, succeeded, "",
       "All 12 tests pass."},
      {"Setting password = \"$DB_PASS", "Setting password = \"[已脱敏]", passed, succeeded, "",
       "All 12 tests pass."},
      {"see dvtt_", "", "after one.\n" + passed, succeeded, "", "All 12 tests pass."},
      {"First I need the access_token:",
       "",
       marker + "请提供新的部署密钥\nDRAVON_RESULT: BLOCKED",
       {"STARTED", "INPUT_REQUESTED", "FAILED:TASK_BLOCKED"},
       "请提供新的部署密钥",
       ""},
  };
  const auto letters = [](const std::string& text) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = at + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      steps.push_back({Step::kText, text.substr(at, end - at)});
      at = end;
    }
    return steps;
  };
  for (const Case& c : cases) {
    for (const ProviderKind kind : {ProviderKind::kGemini, ProviderKind::kClaudeCode}) {
      for (const bool letterwise : {false, true}) {
        SCOPED_TRACE(c.before + ", " +
                     std::string(providers::adapter::provider_kind_names(kind).upper_name) +
                     (letterwise ? ", a letter per chunk" : ", whole"));
        std::vector<Step> steps =
            letterwise ? letters(c.before) : std::vector<Step>{{Step::kText, c.before}};
        steps.push_back({Step::kToolCall, "npm test"});
        for (Step& step : letterwise ? letters(c.after) : std::vector<Step>{{Step::kText, c.after}})
          steps.push_back(std::move(step));
        const Taken taken = run_lines(kind, steps);
        std::string before;
        std::string after;
        bool called = false;
        for (const std::string& message : taken.messages) {
          if (message.starts_with("TOOL_CALL ")) called = true;
          if (message.starts_with("TEXT ")) (called ? after : before) += message.substr(5);
        }
        EXPECT_TRUE(called);
        EXPECT_EQ(before, c.before_sent.empty() ? c.before : c.before_sent);
        EXPECT_EQ(after, c.after);
        expect_read(taken, c.events, c.asked, c.final_response);
        if (!c.final_response.empty()) {
          EXPECT_EQ(taken.outcome, "completed|" + c.final_response + "|1");
        }
      }
    }
  }
}

}  // namespace
}  // namespace dravon::execution_loop::answer_lines
