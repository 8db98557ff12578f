// Answers whose strings carry credentials, through the built program: each string is masked on
// its own, and every other member, key, number and boolean comes out as the platform sent it.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/platform_e2e.hpp"
#include "testing/platform_answers.hpp"

namespace dravon::http::e2e {
namespace {

using testing::ScriptedResponse;

constexpr char kMaskWorkItem[] = "0190a1b2-c3d4-7e5f-ab01-0000000000c1";
constexpr char kMaskUser[] = "0190a1b2-c3d4-7e5f-ab01-0000000000c2";
// A std::string and not a char array, so that a literal + kMaskShown joins the texts; two arrays
// cannot be added.
const std::string kMaskShown = "[已脱敏]";

struct MaskedAnswer {
  const char* name;
  Args args;
  int status;
  nlohmann::json answer;  // what the platform sends
  nlohmann::json shown;   // the answer as the single cell must show it
};

// The answer with the member at `pointer` set to `value`.
nlohmann::json answer_with(nlohmann::json answer, const char* pointer, nlohmann::json value) {
  // The non-const operator creates a missing member, so "/avatar" can be added to a user that has
  // none. The parameter is a copy, so the fixture passed in stays as it was.
  answer[nlohmann::json::json_pointer(pointer)] = std::move(value);
  return answer;
}

TEST_F(PlatformE2e, CredentialsInAnswerStringsAreMaskedWithinTheirOwnString) {
  const nlohmann::json comment =
      nlohmann::json::parse(dravon_contracts_client::fixtures::kCommentFull);
  const nlohmann::json user = nlohmann::json::parse(
      R"({"id":"0190a1b2-c3d4-7e5f-ab01-0000000000c2","tenantId":"t","version":4,)"
      R"("displayName":"韩梅梅 Bearer xyz","locale":"zh-CN","gender":"F"})");
  const nlohmann::json workspace = nlohmann::json::parse(
      R"({"id":"w","tenantId":"t","version":2,"name":"研发","slug":"rd","workItemPrefix":"RD",)"
      R"("description":"ask for the bearer","agentContext":"token"})");
  // The quote after abc123 belongs to the text. The first case expects the string to end in the
  // mask, so the mask takes abc123 and that quote together, but it must stop at the end of the
  // string and leave the members after it alone.
  const std::string curl = R"(try: curl -H "Authorization: Bearer abc123")";
  // Values of different types under keys that name credentials: a number, an object, null, an
  // array and false. The whole value is replaced by the mask string, while url, an ordinary key in
  // the same object, must stay.
  const nlohmann::json credential_keys = {
      {"url", "https://a.example/x.png"}, {"accessToken", 42},
      {"cookie", {{"k", "v"}}},           {"apiKey", nullptr},
      {"refreshToken", {1, 2}},           {"authorization", false},
  };
  nlohmann::json credential_keys_shown = credential_keys;
  for (const char* key : {"accessToken", "cookie", "apiKey", "refreshToken", "authorization"})
    credential_keys_shown[key] = kMaskShown;

  // Besides the mask, the scheme word comes out capitalised: "bearer zz9" becomes "Bearer " and
  // the mask, and a final "bearer" becomes "Bearer" with nothing masked. A secret ends at a space
  // or line break here, so after token=s3cr3t the quoted "bye" stays. A string that is merely
  // "token" is unchanged.
  const MaskedAnswer cases[] = {
      {"a comment whose text ends with a bearer header",
       {"comment", "create", kMaskWorkItem, "--body", curl},
       201,
       answer_with(comment, "/blocks/0/text", curl),
       answer_with(comment, "/blocks/0/text",
                   R"(try: curl -H "Authorization: Bearer )" + kMaskShown)},
      {"a display name that ends with a bearer value",
       {"user", "show", kMaskUser},
       200,
       user,
       answer_with(user, "/displayName", "韩梅梅 Bearer " + kMaskShown)},
      {"escaped quotes and line breaks around the secrets",
       {"comment", "create", kMaskWorkItem, "--body", "hi"},
       201,
       answer_with(answer_with(comment, "/blocks/0/text", R"(say "hi" token=s3cr3t "bye")"),
                   "/blocks/1/text", "line one\nbearer zz9\nline \"three\""),
       answer_with(
           answer_with(comment, "/blocks/0/text", R"(say "hi" token=)" + kMaskShown + R"( "bye")"),
           "/blocks/1/text", "line one\nBearer " + kMaskShown + "\nline \"three\"")},
      {"a string that ends with the scheme word masks nothing after it",
       {"workspace", "show", kMaskUser},
       200,
       workspace,
       answer_with(workspace, "/description", "ask for the Bearer")},
      {"members named as credentials, whatever their values",
       {"user", "show"},
       200,
       answer_with(user, "/avatar", credential_keys),
       answer_with(answer_with(user, "/avatar", credential_keys_shown), "/displayName",
                   "韩梅梅 Bearer " + kMaskShown)},
  };

  for (const MaskedAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(ScriptedResponse::json(c.status, c.answer.dump()));
    Args args = c.args;
    // Added to a copy, since c.args is run again without it for the table.
    args.insert(args.end(), {"--output", "json"});
    const auto enveloped = run(args, signed_in());
    EXPECT_EQ(enveloped.stderr_text, "");
    ASSERT_EQ(enveloped.exit_code, 0);
    const auto envelope = json::parse(enveloped.stdout_text);
    ASSERT_TRUE(envelope.has_value()) << enveloped.stdout_text;
    const nlohmann::json& rows = (*envelope)["data"]["rows"];
    ASSERT_TRUE(rows.is_array() && rows.size() == 1 && rows[0].size() == 1) << rows;
    const std::string cell = rows[0][0].get<std::string>();
    // The cell is JSON text inside a JSON string, so it is parsed a second time; a mask that
    // swallowed a quote or brace of the answer's own syntax would fail here.
    EXPECT_TRUE(json::parse(cell).has_value()) << cell;
    // Byte for byte: a number or boolean turned into a string would differ.
    EXPECT_EQ(cell, c.shown.dump());

    // The table holds the same cell; once is enough to show it.
    if (&c != &cases[0]) continue;
    server_.enqueue(ScriptedResponse::json(c.status, c.answer.dump()));
    const auto table = run(c.args, signed_in());
    EXPECT_EQ(table.exit_code, 0);
    // Characters, not bytes: the mask is 5 characters but 11 bytes in UTF-8. The heading takes 2
    // characters, so width - 2 spaces fill it up to the length of the dashes.
    const std::size_t width = utf8::count_chars(cell);
    EXPECT_EQ(table.stdout_text, "响应" + std::string(width - 2, ' ') + "\n" +
                                     std::string(width, '-') + "\n" + cell + "\n请求成功\n")
        << "the table shows the same cell";
  }
}

}  // namespace
}  // namespace dravon::http::e2e
