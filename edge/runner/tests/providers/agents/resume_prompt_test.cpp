// A resume prompt carries a person's answer whole, however long they wrote it: agents that read it
// on standard input resume with all of it; agents that take it as one argument refuse it past the
// start prompt's limit, naming its size, and are never started.
#include <gtest/gtest.h>

#include "providers/agents/agent_run.hpp"

namespace dravon::providers::adapter {
namespace {

class ResumePromptTest : public agent_run::AgentRunTest {};

// A person's answer of 140,000 bytes inside the resume prompt.
std::string long_answer() { return "请按下面的清单改：" + std::string(140'000, 'x'); }

TEST_F(ResumePromptTest, AnArgumentTakingAgentRefusesAPromptPastTheLimitBeforeItStarts) {
  const std::string prompt = long_answer();
  for (const ProviderKind kind : {ProviderKind::kGemini, ProviderKind::kCursorAgent,
                                  ProviderKind::kPi, ProviderKind::kAntigravity}) {
    SCOPED_TRACE(provider_kind_names(kind).text);
    install(kind, json::Json::parse(R"([{"dump":true}])"));
    const SharedProviderAdapter adapter(table_record(kind));
    auto run = adapter.resume(resume_request(kind, "s-9", prompt));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), AdapterError::invalid_request(
                               "恢复提示词超过字节上限（实际 " + std::to_string(prompt.size()) +
                               " 字节，上限 " + std::to_string(kMaxPromptBytes) + " 字节）"));
    EXPECT_EQ(testing::FakeAgentDir::starts(agent_).size(), 0U);
  }
}

TEST_F(ResumePromptTest, APromptAtTheLimitIsPassedWhole) {
  const std::string prompt(kMaxPromptBytes, 'y');
  install(ProviderKind::kGemini, json::Json::parse(R"([{"dump":true}])"));
  const SharedProviderAdapter adapter(table_record(ProviderKind::kGemini));
  auto run = adapter.resume(resume_request(ProviderKind::kGemini, "s-9", prompt));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(agent_arguments().back(), prompt);
  EXPECT_TRUE(poll_to_end(adapter, **run));
}

// Claude Code reads its prompt on standard input: the whole answer reaches it.
TEST_F(ResumePromptTest, AnAgentReadingItsPromptOnStandardInputResumesWithAllOfIt) {
  const std::string prompt = long_answer();
  install(ProviderKind::kClaudeCode,
          json::Json::array(
              {{{"stdout", R"({"type":"system","subtype":"init","session_id":"s-9"})"
                           "\n"}},
               {{"read_line", true}},
               {{"stdout", R"({"type":"result","subtype":"success","is_error":false,"result":"好"})"
                           "\n"}}}));
  const SharedProviderAdapter adapter(table_record(ProviderKind::kClaudeCode));
  auto run = adapter.resume(resume_request(ProviderKind::kClaudeCode, "s-9", prompt));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(poll_to_end(adapter, **run));
  const std::vector<std::string> read = testing::FakeAgentDir::stdin_lines(agent_);
  ASSERT_FALSE(read.empty());
  const auto message = json::parse(read.front());
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["message"]["content"][0]["text"], prompt);
}

}  // namespace
}  // namespace dravon::providers::adapter
