#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace dravon::cli {
namespace {

const std::string kM = "[已脱敏]";

TEST(Redact, Words) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"token value", "login ok token=abc123 next", "login ok token=" + kM + " next"},
      {"case kept in name", "Token=abc", "Token=" + kM},
      {"only first equals", "password=a=b", "password=" + kM},
      {"bearer capitalised, next masked", "Authorization: bearer abc def",
       "Authorization: Bearer " + kM + " def"},
      {"BEARER", "BEARER x", "Bearer " + kM},
      {"bearer at end", "use bearer", "use Bearer"},
      {"bearer= is a name", "bearer=xyz rest", "bearer=" + kM + " rest"},
      {"all names", "secret=1 authorization=2 credential=3 api_key=4 API_KEY=5",
       "secret=" + kM + " authorization=" + kM + " credential=" + kM + " api_key=" + kM +
           " API_KEY=" + kM},
      {"prefix only", "access_token=abc Authorization: x", "access_token=abc Authorization: x"},
      {"name without equals", "token password", "token password"},
      {"lines collapse", "first line\n    second\tline", "first line second line"},
      {"empty", "", ""},
      {"only spaces", "   \t ", ""},
      {"unicode white space", "a\u3000b\u00A0c\u2028d\u0085e\u200Af\u205Fg", "a b c d e f g"},
      {"not white space", "a\u200Bb\u180Ec", "a\u200Bb\u180Ec"},
      {"masked after ideographic space", "bearer\u3000tok\u3000z", "Bearer " + kM + " z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

TEST(RedactCell, ColumnNames) {
  for (const char* secret :
       {"accessToken", "refresh_token", "Client-Secret", "runnerSecret", "API_KEY", "apiKey",
        "Authorization", "deviceCredential", "password"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(redact_cell(std::string_view(secret), "visible"), kM);
  }
  for (const char* plain : {"tokens", "tokenCount", "id", "apiKeyId"}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(redact_cell(std::string_view(plain), "a  b token=x"), "a b token=" + kM);
  }
  EXPECT_EQ(redact_cell(std::nullopt, "anything"), kM);
}

TEST(RedactCell, JsonCellStaysJsonWithSecretsMasked) {
  struct Case {
    const char* name;
    std::string cell;
    std::string out;
  };
  const Case cases[] = {
      {"untouched", R"({"a":"x  y","n":1})", R"({"a":"x y","n":1})"},
      {"mask inside one string", R"({"a":"x bearer tok y"})",
       R"({"a":"x Bearer )" + kM + R"( y"})"},
      {"token value ends the string", R"({"note":"see token=abc","id":"7"})",
       R"({"note":"see token=)" + kM + R"(",")" + kM + R"(":")" + kM + R"("})"},
      {"bearer last word of a string", R"({"a":"x bearer ","b":"tok","n":12,"c":"rest of it"})",
       R"({"a":"x Bearer ",")" + kM + R"(":")" + kM + R"(",")" + kM + R"(":")" + kM + R"(",")" +
           kM + R"(":")" + kM + R"( of it"})"},
      {"top-level string", R"("a bearer x")", R"("a Bearer )" + kM + R"(")"},
      {"escaped space is no word break", R"(["bearer\u0020","x y"])", R"(["bearer\u0020","x y"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact_cell(std::string_view("响应"), c.cell);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(json::parse(out, json::Duplicates::kKeepLast).has_value()) << out;
  }
  // Not JSON: plain word redaction.
  EXPECT_EQ(redact_cell(std::string_view("响应"), "{oops bearer x}"), "{oops Bearer " + kM);
}

}  // namespace
}  // namespace dravon::cli
