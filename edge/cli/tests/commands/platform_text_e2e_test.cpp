// Platform answers whose texts would act on a terminal, through the built program: neither form
// writes a control or bidirectional character as it is, and a JSON reader of either gets the
// values the platform sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/platform_e2e.hpp"
#include "daemon/terminal_run.hpp"
#include "testing/platform_answers.hpp"

namespace dravon::http::e2e {
namespace {

using self_host::test::terminal_controls;
using testing::ScriptedResponse;

constexpr char kTextId[] = "0190a1b2-c3d4-7e5f-ab01-0000000000d1";

// Clears the screen, sets the window title and rings the bell, then the same as a C1 character,
// DEL, a right-to-left override and isolate, a line separator, and C0 characters JSON escapes.
const std::string kHostileText =
    "\x1b[2J\x1b]0;PWNED\x07X\u009b31mY\x7fR\u202eZ\u2066W\u2028V\rB\bN" + std::string(1, '\0') +
    "E";
// What the cell holds: the line separator, white space written as itself, is one space.
const std::string kHostileShown =
    "\x1b[2J\x1b]0;PWNED\x07X\u009b31mY\x7fR\u202eZ\u2066W V\rB\bN" + std::string(1, '\0') + "E";
// Ordinary text a terminal shows as it is: CJK, an emoji joined by U+200D, a combining accent.
const std::string kOrdinaryText = "研发组 🚀 👩\u200d💻 cafe\u0301";

// The answer with each member at `pointers` set to `text`.
nlohmann::json with_text(nlohmann::json answer, const std::vector<const char*>& pointers,
                         const std::string& text) {
  for (const char* pointer : pointers) answer[nlohmann::json::json_pointer(pointer)] = text;
  return answer;
}

struct TextCase {
  const char* name;
  Args args;
  nlohmann::json answer;  // the platform's
  nlohmann::json shown;   // what a JSON reader of the cell gets
};

TEST_F(PlatformE2e, PlatformTextReachesNeitherFormAsControlCharacters) {
  const nlohmann::json memberships = nlohmann::json::parse(
      R"({"recent":[],"memberships":[{"id":"m1","workspaceId":"w","role":"OWNER","version":1}]})");
  const nlohmann::json workspace = nlohmann::json::parse(
      R"({"id":"w","tenantId":"t","version":2,"name":"n","slug":"s","workItemPrefix":"P",)"
      R"("description":"d","agentContext":"c"})");
  const std::vector<const char*> workspace_texts = {"/name", "/slug", "/workItemPrefix",
                                                    "/description", "/agentContext"};
  const nlohmann::json user = nlohmann::json::parse(
      R"({"id":"0190a1b2-c3d4-7e5f-ab01-0000000000d1","tenantId":"t","version":4,)"
      R"("displayName":"d","locale":"zh-CN"})");
  const nlohmann::json comment =
      nlohmann::json::parse(dravon_contracts_client::fixtures::kCommentFull);

  const TextCase cases[] = {
      {"workspace list",
       {"workspace", "list"},
       with_text(memberships, {"/memberships/0/id"}, "m1" + kHostileText),
       with_text(memberships, {"/memberships/0/id"}, "m1" + kHostileShown)},
      {"workspace show",
       {"workspace", "show", kTextId},
       with_text(workspace, workspace_texts, kHostileText),
       with_text(workspace, workspace_texts, kHostileShown)},
      {"user show",
       {"user", "show"},
       with_text(user, {"/displayName"}, kHostileText),
       with_text(user, {"/displayName"}, kHostileShown)},
      {"comment create",
       {"comment", "create", kTextId, "--body", "hi"},
       with_text(comment, {"/blocks/0/text"}, kHostileText),
       with_text(comment, {"/blocks/0/text"}, kHostileShown)},
      {"ordinary text",
       {"workspace", "show", kTextId},
       with_text(workspace, workspace_texts, kOrdinaryText),
       with_text(workspace, workspace_texts, kOrdinaryText)},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ordinary = c.answer == c.shown;

    server_.enqueue(ScriptedResponse::json(200, c.answer.dump()));
    Args args = c.args;
    args.insert(args.end(), {"--output", "json"});
    const auto enveloped = run(args, signed_in());
    EXPECT_EQ(enveloped.stderr_text, "");
    ASSERT_EQ(enveloped.exit_code, 0);
    EXPECT_EQ(terminal_controls(enveloped.stdout_text), std::vector<std::string>{})
        << enveloped.stdout_text;
    const auto envelope = json::parse(enveloped.stdout_text);
    ASSERT_TRUE(envelope.has_value()) << enveloped.stdout_text;
    const std::string cell = (*envelope)["data"]["rows"][0][0].get<std::string>();
    EXPECT_EQ(json::parse(cell).value_or(nullptr), c.shown) << cell;
    if (ordinary) {
      EXPECT_TRUE(enveloped.stdout_text.contains(kOrdinaryText)) << enveloped.stdout_text;
    }

    server_.enqueue(ScriptedResponse::json(200, c.answer.dump()));
    const auto table = run(c.args, signed_in());
    EXPECT_EQ(table.stderr_text, "");
    ASSERT_EQ(table.exit_code, 0);
    EXPECT_EQ(terminal_controls(table.stdout_text), std::vector<std::string>{})
        << table.stdout_text;
    const std::size_t first = table.stdout_text.find('\n');
    const std::size_t second = table.stdout_text.find('\n', first + 1);
    const std::size_t third = table.stdout_text.find('\n', second + 1);
    ASSERT_NE(third, std::string::npos) << table.stdout_text;
    const std::string shown_cell = table.stdout_text.substr(second + 1, third - second - 1);
    EXPECT_EQ(json::parse(shown_cell).value_or(nullptr), c.shown) << shown_cell;
    // The column is as wide as the cell as it is shown.
    const std::size_t width = utf8::count_chars(shown_cell);
    EXPECT_EQ(table.stdout_text, "响应" + std::string(width - 2, ' ') + "\n" +
                                     std::string(width, '-') + "\n" + shown_cell + "\n请求成功\n");
    if (ordinary) {
      EXPECT_TRUE(shown_cell.contains(kOrdinaryText)) << shown_cell;
    }
  }
}

// A problem whose code and texts are hostile: the error line, in either form, holds none of it.
TEST_F(PlatformE2e, AProblemsHostileTextReachesNoErrorLine) {
  const nlohmann::json problem = {{"type", "t"},
                                  {"title", kHostileText},
                                  {"status", 409},
                                  {"detail", kHostileText},
                                  {"retryable", false},
                                  {"traceId", kHostileText},
                                  {"code", "X" + kHostileText}};
  for (const bool json_form : {false, true}) {
    SCOPED_TRACE(json_form ? "json" : "human");
    server_.enqueue(ScriptedResponse::json(409, problem.dump()));
    Args args = {"workspace", "list"};
    if (json_form) args.insert(args.end(), {"--output", "json"});
    const auto r = run(args, signed_in());
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(terminal_controls(r.stderr_text), std::vector<std::string>{}) << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.contains("CLI_REMOTE_FAILURE")) << r.stderr_text;
  }
}

}  // namespace
}  // namespace dravon::http::e2e
