/*
 * Checks how secrets are masked in free text and in table cells. redact works word by word and
 * joins the words with single spaces, while redact_cell first looks at the column name, then
 * treats the cell as JSON if it parses and as free text if not. In JSON, strings and member names
 * are masked one at a time, so the result must still parse. Fixed cases cover the single rules,
 * and a random test plants numbered secrets in nested records and compares input and output member
 * by member.
 */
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
  // A name must fill the whole word before the equals sign: token=abc is masked, access_token=abc
  // is not. A scheme word masks the next word, and a run of them masks the word after the last, so
  // Bearer Bearer tok next loses tok and keeps next. dvtt_ and dvbk_ keys are found inside words
  // too, but need something after the prefix: dvtt_1-dvbk_2 becomes two marks around the dash,
  // while dvbk_. stays.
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
      {"a bare task token", "extra dvtt_" + std::string(64, 'a') + " left",
       "extra " + kM + " left"},
      {"a broker key inside a word", "参数：DVBK_0f9e8d.", "参数：" + kM + "."},
      {"two keys in a word", "dvtt_1-dvbk_2", kM + "-" + kM},
      {"a prefix alone", "dvtt_ dvbk_.", "dvtt_ dvbk_."},
      {"a value holding a key", "token=dvtt_abc", "token=" + kM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

TEST(RedactCell, ColumnNames) {
  // Column names match by their ending, with case and separators ignored, so accessToken and
  // Client-Secret hide the cell whatever it holds. tokens and apiKeyId merely contain such a name,
  // and their cells are masked as ordinary text.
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
  // With no column name there is nothing to judge the cell by, so it is hidden whole.
  EXPECT_EQ(redact_cell(std::nullopt, "anything"), kM);
}

// Each string, member names included, is masked as free text on its own; nothing else in the
// document changes.
TEST(RedactCell, JsonStringsAreMaskedEachOnItsOwn) {
  struct Case {
    const char* name;
    std::string cell;
    std::string out;
  };
  const Case cases[] = {
      {"untouched but for white space", R"({"a":"x  y","n":1})", R"({"a":"x y","n":1})"},
      {"mask inside one string", R"({"a":"x bearer tok y"})",
       R"({"a":"x Bearer )" + kM + R"( y"})"},
      {"a value ends with its string", R"({"note":"see token=abc","id":"7"})",
       R"({"note":"see token=)" + kM + R"(","id":"7"})"},
      {"bearer last in a string masks nothing after it",
       R"({"a":"x bearer ","b":"tok","n":12,"c":"rest of it"})",
       R"({"a":"x Bearer ","b":"tok","n":12,"c":"rest of it"})"},
      {"numbers, literals and empty values keep their kind",
       R"({"a":"bearer","e":[],"f":false,"n":-1.5e3,"o":{},"s":"","t":true,"z":null})",
       R"({"a":"Bearer","e":[],"f":false,"n":-1.5e3,"o":{},"s":"","t":true,"z":null})"},
      {"member names are masked as strings are",
       R"({"x bearer SQ7fGh2kLm":1,"note":"ok","token=x":[true],"Authorization: Bearer a b":{}})",
       R"({"x Bearer )" + kM + R"(":1,"note":"ok","token=)" + kM + R"(":[true],)" +
           R"("Authorization: Bearer )" + kM + R"( b":{}})"},
      {"a name's bearer masks nothing after the name", R"({"y bearer":"t","z":"u bearer"})",
       R"({"y Bearer":"t","z":"u Bearer"})"},
      {"nested", R"({"a":["x bearer tok",{"k":"v"}],"z":{"y bearer q":"t","x":0}})",
       R"({"a":["x Bearer )" + kM + R"(",{"k":"v"}],"z":{"y Bearer )" + kM + R"(":"t","x":0}})"},
      {"top-level string", R"("a bearer x")", R"("a Bearer )" + kM + R"(")"},
      {"escaped quotes around a header", R"({"t":"curl -H \"Authorization: Bearer abc\"","u":1})",
       R"({"t":"curl -H \"Authorization: Bearer )" + kM + R"(","u":1})"},
      {"a masked word takes its escapes with it", R"(["bearer \\\"q\u00e9 r","token=a\"b\\ c"])",
       R"(["Bearer )" + kM + R"( r","token=)" + kM + R"( c"])"},
      {"escaped white space separates words and stays",
       R"(["line\nbearer tok\tnext","bearer\u3000x","a\u0020token=s","\u000Bbearer\fy"])",
       R"(["line\nBearer )" + kM + R"(\tnext","Bearer\u3000)" + kM + R"(","a\u0020token=)" + kM +
           R"(","\u000BBearer\f)" + kM + R"("])"},
      {"a name written with escapes", R"(["\u0054oken=abc d","BEAR\u0045R x"])",
       R"(["\u0054oken=)" + kM + R"( d","Bearer )" + kM + R"("])"},
      {"white space written as itself", "[\"\u3000 a\u00A0\u00A0bearer  x \",\"   \"]",
       "[\" a Bearer " + kM + " \",\" \"]"},
      {"white space between tokens", "{ \"a\" : \"x bearer y\" ,\n \"b\": [ 1 , 2 ] }\n",
       R"({ "a" : "x Bearer )" + kM + R"(" , "b": [ 1 , 2 ] })"},
      {"repeated member names", R"([{"k":"v","k":"y token=s"},{"a":1,"a":"bearer t"}])",
       R"([{"k":"v","k":"y token=)" + kM + R"("},{"a":1,"a":"Bearer )" + kM + R"("}])"},
      {"a platform key in a string", R"({"dvtt_x1":"use dvbk_\u0041b2\n ok"})",
       R"({")" + kM + R"(":"use )" + kM + R"(\n ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact_cell(std::string_view("响应"), c.cell);
    EXPECT_EQ(out, c.out);
    // Some cases repeat a member name, hence the lenient mode for duplicates.
    EXPECT_TRUE(json::parse(out, json::Duplicates::kKeepLast).has_value()) << out;
  }
  // Not JSON: free text.
  EXPECT_EQ(redact_cell(std::string_view("响应"), "{oops bearer x}"), "{oops Bearer " + kM);
}

// Random records with secrets planted after "bearer", "token=" and a run of scheme words, inside
// string values and member names at any depth: the output parses strictly, no planted secret
// shows, every member keeps its place and its value's type, and every member name, number and
// string without a secret is as it was.
TEST(RedactCell, RandomJsonHidesSecretsAndKeepsTheRest) {
  // A fixed seed repeats the same records on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20261212);
  // Gives 0 to n - 1. n must be at least 1, as 0 - 1 wraps round to the largest size_t.
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::string plain_names[] = {"a",  "b", "id", "note", "token", "bearer", "authorization",
                                     "x_y"};
  int secret_count = 0;
  // Each secret gets its own number, and all share the S3CR3T prefix that holds_secret looks for.
  const auto plant = [&] {
    const std::string secret = "S3CR3T" + std::to_string(secret_count++);
    const std::string forms[] = {
        "see bearer " + secret,        "token=" + secret + " tail",  "Bearer Bearer " + secret,
        "x\tbearer\n" + secret + " y", "ends with bearer " + secret,
    };
    return forms[pick(std::size(forms))];
  };
  // Strings without a secret, shown unchanged but for the scheme word's capital.
  const std::string plain[] = {"plain words here", "", " lead", "trail ", "bearer", "tok"};
  // A name of the list, or one with a secret, made unique by a number so that no two names
  // become one when masked.
  const auto name = [&] {
    if (pick(3) != 0) return plain_names[pick(std::size(plain_names))];
    return "k" + std::to_string(secret_count) + " " + plant();
  };
  // Ordered, so that the record and what it became list their members alike.
  using Ordered = nlohmann::ordered_json;
  std::function<Ordered(int)> value = [&](int depth) -> Ordered {
    // Below depth 3 the choice shrinks to the three kinds without children, which ends the
    // recursion.
    switch (depth > 3 ? pick(3) : pick(5)) {
      case 0:
        return plant();
      case 1:
        return plain[pick(std::size(plain))];
      case 2: {
        const Ordered scalars[] = {static_cast<int>(pick(1000)), -0.5 * pick(9), pick(2) == 0,
                                   nullptr};
        return scalars[pick(std::size(scalars))];
      }
      case 3: {
        Ordered array = Ordered::array();
        for (std::size_t n = pick(4); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Ordered object = Ordered::object();
        // A plain name drawn twice overwrites the earlier member, so the dumped record has no
        // repeated names and the strict parse below can succeed.
        for (std::size_t n = pick(5); n > 0; --n) object[name()] = value(depth + 1);
        return object;
      }
    }
  };
  // Walks the record and what it became side by side.
  const auto holds_secret = [](const std::string& text) {
    return text.find("S3CR3T") != std::string::npos;
  };
  std::function<void(const Ordered&, const Ordered&)> compare = [&](const Ordered& in,
                                                                    const Ordered& out) {
    // Stops a changed type here, before the branches below read both sides as the same kind.
    ASSERT_STREQ(in.type_name(), out.type_name()) << in << " became " << out;
    if (in.is_object()) {
      ASSERT_EQ(in.size(), out.size());
      // Members are paired by position, since a masked name can no longer be looked up. This
      // relies on both sides keeping insertion order and on the equal sizes asserted above.
      for (auto i = in.begin(), o = out.begin(); i != in.end(); ++i, ++o) {
        if (holds_secret(i.key())) {
          EXPECT_FALSE(holds_secret(o.key())) << o.key();
        } else {
          EXPECT_EQ(o.key(), i.key() == "bearer" ? "Bearer" : i.key());
        }
        compare(i.value(), o.value());
      }
    } else if (in.is_array()) {
      ASSERT_EQ(in.size(), out.size());
      for (std::size_t n = 0; n < in.size(); ++n) compare(in[n], out[n]);
    } else if (in.is_string() && holds_secret(in.get<std::string>())) {
      EXPECT_FALSE(holds_secret(out.get<std::string>())) << out;
    } else {
      // Only a string that is exactly bearer may differ, by its capital; numbers, literals and the
      // other plain strings must be equal.
      EXPECT_EQ(out, in == "bearer" ? Ordered("Bearer") : in);
    }
  };
  for (int round = 0; round < 300; ++round) {
    Ordered record = Ordered::object();
    for (std::size_t n = 1 + pick(5); n > 0; --n) record[name()] = value(0);
    const std::string cell = record.dump();
    SCOPED_TRACE(cell);
    const std::string out = redact_cell(std::string_view("响应"), cell);
    // No duplicate mode is given here, so two names that became one when masked would be refused.
    ASSERT_TRUE(json::parse(out).has_value()) << out;
    // The false turns exceptions off, so bad output shows up as a discarded value and fails with
    // its text.
    const Ordered parsed = Ordered::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    compare(record, parsed);
  }
}

}  // namespace
}  // namespace dravon::cli
