#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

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
      {"a run of scheme words masks the word after it", "Bearer Bearer tok next",
       "Bearer Bearer " + kM + " next"},
      {"three scheme words", "bearer BEARER bearer tok", "Bearer Bearer Bearer " + kM},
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
       R"({"note":"see token=)" + kM + R"(","id":")" + kM + R"("})"},
      {"bearer last word of a string", R"({"a":"x bearer ","b":"tok","n":12,"c":"rest of it"})",
       R"({"a":"x Bearer ","b":")" + kM + R"(","n":")" + kM + R"(","c":")" + kM + R"( of it"})"},
      {"member names survive", R"({"a":"x bearer y","b":1,"c":2})",
       R"({"a":"x Bearer )" + kM + R"(","b":")" + kM + R"(","c":")" + kM + R"("})"},
      {"nested names survive", R"({"a":["x bearer tok",{"k":"v"}],"z":{"y bearer":"t","x":0}})",
       R"({"a":["x Bearer )" + kM + R"(",{"k":")" + kM + R"("}],"z":{"y bearer":"t","x":0}})"},
      {"a name that holds the secret is masked", R"({"note bearer abc":1,"b":2})",
       R"({"note Bearer )" + kM + R"(":")" + kM + R"(","b":")" + kM + R"("})"},
      {"top-level string", R"("a bearer x")", R"("a Bearer )" + kM + R"(")"},
      {"escaped space is no word break", R"(["bearer\u0020","x y"])", R"(["bearer\u0020","x y"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact_cell(std::string_view("响应"), c.cell);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(json::parse(out).has_value()) << out;
  }
  // Not JSON: plain word redaction.
  EXPECT_EQ(redact_cell(std::string_view("响应"), "{oops bearer x}"), "{oops Bearer " + kM);
}

// Repeated member names, written so or made by masking, are still one document: masked as it is,
// every member and its tail kept.
TEST(RedactCell, RepeatedMemberNamesKeepTheDocumentWhole) {
  struct Case {
    const char* name;
    std::string cell;
    std::string out;
  };
  const Case cases[] = {
      {"repeated name after a masked value", R"({"a":"x token=1","a":{}})",
       R"({"a":"x token=)" + kM + R"(","a":{}})"},
      {"repeated name before the secret", R"({"a":1,"a":"x bearer t","b":[2]})",
       R"({"a":1,"a":"x Bearer )" + kM + R"(","b":[")" + kM + R"("]})"},
      {"repeated names in a nested object", R"([{"k":"v","k":"y token=s"},"z"])",
       R"([{"k":"v","k":"y token=)" + kM + R"("},")" + kM + R"("])"},
      {"masked names collide", R"({"p bearer a":1,"p bearer b":2})",
       R"({"p Bearer )" + kM + R"(":")" + kM + R"(","p Bearer )" + kM + R"(":")" + kM + R"("})"},
      {"masked name meets a written one", R"({"x token=1":"q","x token=[已脱敏]":true})",
       R"({"x token=)" + kM + R"(":")" + kM + R"(","x token=[已脱敏]":")" + kM + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact_cell(std::string_view("响应"), c.cell);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(json::parse(out, json::Duplicates::kKeepLast).has_value()) << out;
  }
}

// Random records with secrets planted after "bearer", "token=" and a run of scheme words, inside
// string values at any depth: member names survive, the output parses strictly, and no planted
// secret shows.
TEST(RedactCell, RandomJsonKeepsNamesAndHidesSecrets) {
  std::mt19937 random(20261212);
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::string names[] = {"a", "b", "id", "note", "token", "bearer", "authorization", "x_y"};
  int secret_count = 0;
  const auto plant = [&] {
    const std::string secret = "S3CR3T" + std::to_string(secret_count++);
    const std::string forms[] = {
        "see bearer " + secret,        "token=" + secret + " tail",  "Bearer Bearer " + secret,
        "x\tbearer\n" + secret + " y", "ends with bearer " + secret,
    };
    return forms[pick(std::size(forms))];
  };
  const std::string plain[] = {"plain words here", "", " lead", "trail ", "bearer", "a  b"};
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    switch (depth > 3 ? pick(3) : pick(5)) {
      case 0:
        return plant();
      case 1:
        return plain[pick(std::size(plain))];
      case 2:
        return static_cast<int>(pick(1000));
      case 3: {
        nlohmann::json array = nlohmann::json::array();
        for (std::size_t n = pick(4); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t n = pick(5); n > 0; --n)
          object[names[pick(std::size(names))]] = value(depth + 1);
        return object;
      }
    }
  };
  // The member names at every depth, in order.
  std::function<void(const nlohmann::json&, std::vector<std::string>&)> names_of =
      [&](const nlohmann::json& j, std::vector<std::string>& out) {
        if (j.is_object()) {
          for (const auto& [k, v] : j.items()) {
            out.push_back(k);
            names_of(v, out);
          }
        } else if (j.is_array()) {
          out.push_back("[" + std::to_string(j.size()));
          for (const auto& v : j) names_of(v, out);
        }
      };
  for (int round = 0; round < 300; ++round) {
    nlohmann::json record = nlohmann::json::object();
    for (std::size_t n = 1 + pick(5); n > 0; --n) record[names[pick(std::size(names))]] = value(0);
    const int first_secret = secret_count;
    const std::string cell = record.dump();
    SCOPED_TRACE(cell);
    const std::string out = redact_cell(std::string_view("响应"), cell);
    const auto parsed = json::parse(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    std::vector<std::string> before, after;
    names_of(record, before);
    names_of(*parsed, after);
    EXPECT_EQ(after, before) << out;
    for (int s = first_secret; s < secret_count; ++s) {
      EXPECT_EQ(out.find("S3CR3T" + std::to_string(s)), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace dravon::cli
