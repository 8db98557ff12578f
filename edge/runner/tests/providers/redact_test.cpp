#include "providers/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "providers/printers.hpp"

namespace dravon::providers::adapter {
namespace {

const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

TEST(Redact, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"JSON member keeps its quotes", R"({"token":"abc123","n":1})",
       R"({"token":"[已脱敏]","n":1})"},
      {"escaped quote inside a quoted value", R"({"token":"ab\"cd"})", R"({"token":"[已脱敏]"})"},
      {"escaped backslash ends the value", R"({"token":"ab\\","x":"y"})",
       R"({"token":"[已脱敏]","x":"y"})"},
      {"unterminated quoted value runs to the end", R"({"password":"abc)",
       R"({"password":"[已脱敏])"},
      {"count written as tokens", "tokens: 42", "tokens: 42"},
      {"name inside a longer word", "my_secret=hunter2&x=1", "my_secret=[已脱敏]&x=1"},
      {"any case", "PASSWORD = hunter2 next", "PASSWORD = [已脱敏] next"},
      {"empty value is masked too", "token=,x", "token=[已脱敏],x"},
      {"blanks after the separator are skipped", "token= rest", "token= [已脱敏]"},
      {"authorization header line", "Authorization: Basic dXNlcjpwdw==\nnext",
       "Authorization: [已脱敏]\nnext"},
      {"authorization runs to the next listed name", "Authorization: Basic x token=y",
       "Authorization: [已脱敏]token=[已脱敏]"},
      {"authorization stops at a comma", "authorization=abc def,rest",
       "authorization=[已脱敏],rest"},
      {"bearer keeps its word", "header Bearer abc.def-ghi rest", "header Bearer [已脱敏] rest"},
      {"bearer stops at a quote", R"(x "bearer abc" y)", R"(x "bearer [已脱敏]" y)"},
      {"api key forms", "x-api-key: k1 api_key=k2", "x-api-key: [已脱敏] api_key=[已脱敏]"},
      {"access token", "access_token=abc&b=2", "access_token=[已脱敏]&b=2"},
      {"task token", "use dvtt_" + kHex64 + "tail", "use [已脱敏]tail"},
      {"broker key upper-case prefix", "DVBK_" + kHex64, "[已脱敏]"},
      {"63 digits then a letter", "dvtt_" + kHex64.substr(0, 63) + "g",
       "dvtt_" + kHex64.substr(0, 63) + "g"},
      {"nothing to hide", "普通输出 with no secrets", "普通输出 with no secrets"},
      {"name without separator", "secret santa", "secret santa"},
      {"quote then spaces before the separator", "\"secret\" :\n \"v\"",
       "\"secret\" :\n \"[已脱敏]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.expected);
  }
}

TEST(Redact, DenseInputStaysLinearAndMasksEveryValue) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "token=abcdef ";
  const std::string masked = redact(text);
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "token=[已脱敏] ";
  EXPECT_EQ(masked, expected);
  // Many authorization values and no later name to end them at.
  std::string headers;
  for (int i = 0; i < 20000; ++i) headers += "authorization: a b\n";
  EXPECT_EQ(redact(headers).find(" a b"), std::string::npos);
}

}  // namespace
}  // namespace dravon::providers::adapter
