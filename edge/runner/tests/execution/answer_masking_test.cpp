// The answer of a turn that called a tool: its text since the first tool call, masked as a text
// of its own, whatever was open at the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/messages.hpp"

namespace dravon::execution_loop {
namespace {

// The call ends the text before it: a value open there is masked up to it in that text, and
// nothing before the call (a name, a separator, a value) reaches into the answer after it.
TEST(AnswerMasking, TheAnswerAfterAToolCallIsMaskedAsATextOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // outputs before the tool call
    std::vector<std::string> after;   // and after it
    std::string answer;
    std::string secret;  // found in no message nor in the answer; empty: none
  };
  const Case cases[] = {
      {"a named value", {"see api_key=abc9"}, {"def done"}, "def done", "abc9"},
      {"a bearer value", {"use Bearer ab12x"}, {"cd then"}, "cd then", "ab12x"},
      {"a name cut at the call", {"see api_k"}, {"ey=hunter2 rest"}, "ey=hunter2 rest", ""},
      {"a separator still to come", {"password "}, {" = pw1234 ok"}, " = pw1234 ok", ""},
      {"a name awaiting its value",
       {"Let me check where the token:"},
       {"<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\nok"},
       "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\nok",
       ""},
      {"nothing open", {"looked "}, {"token=xyz9 end"}, "token=[已脱敏] end", "xyz9"},
      {"open across more text", {"say secret=a77"}, {"b", "c and ", "more"}, "bc and more", "a77"},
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
    if (c.secret.empty()) continue;
    EXPECT_EQ(answer.find(c.secret), std::string::npos);
    for (const auto& message : batch) EXPECT_EQ(message.content.find(c.secret), std::string::npos);
  }
}

}  // namespace
}  // namespace dravon::execution_loop
