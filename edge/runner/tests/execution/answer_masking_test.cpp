// The answer of a turn that called a tool: the masked text since the first tool call, also when
// a credential is still open at the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/messages.hpp"

namespace dravon::execution_loop {
namespace {

TEST(AnswerMasking, ACredentialOpenAcrossTheFirstToolCallStaysOutOfTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // outputs before the tool call
    std::vector<std::string> after;   // and after it
    std::string answer;
    std::string secret;  // found in no message nor in the answer
  };
  const Case cases[] = {
      {"a named value", {"see api_key=abc"}, {"def done"}, " done", "abcdef"},
      {"a bearer value", {"use Bearer ab"}, {"cd12 then"}, " then", "abcd12"},
      {"a name cut at the call", {"see api_k"}, {"ey=hunter2 rest"}, " rest", "hunter2"},
      {"a separator still to come", {"password "}, {" = pw1234 ok"}, " ok", "pw1234"},
      {"nothing open", {"looked "}, {"token=xyz9 end"}, "token=[已脱敏] end", "xyz9"},
      {"open across more text", {"say secret=a"}, {"b", "c77 and ", "more"}, " and more", "abc77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBatch batch;
    TurnText turn;
    for (const std::string& text : c.before) on_output(batch, turn, text);
    on_tool_call(batch, turn, "Bash", "ls");
    for (const std::string& text : c.after) on_output(batch, turn, text);
    end_turn_text(batch, turn);
    const std::string answer = turn_answer(turn);
    EXPECT_EQ(answer, c.answer);
    for (const auto& message : batch) EXPECT_EQ(message.content.find(c.secret), std::string::npos);
  }
}

}  // namespace
}  // namespace dravon::execution_loop
