/*
 * Pins the exact text that the CLI's renderers produce for responses and errors, in a human form
 * and as a one-line JSON envelope chosen by the boolean argument. The tests start with the string
 * escaper and build up to whole envelopes, tables and error lines, so a failure in the first test
 * often explains later ones. Expected values are compared byte for byte, including trailing
 * padding, and cover escaping, whitespace collapsing and masking together.
 */
#include "core/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace dravon::cli {
namespace {

const std::string kMasked = "[已脱敏]";

TEST(JsonString, EnvelopeEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\t\n\r", R"("\t\n\r")"},
      {"backspace is not \\b", "\b\f", R"("\u0008\u000c")"},
      {"nul and unit separator", std::string("\0\x1F", 2), R"("\u0000\u001f")"},
      {"DEL and C1", "\x7F\xC2\x80\xC2\x9F", R"("\u007f\u0080\u009f")"},
      {"slash and non-ASCII raw", "/请求\xC2\xA0", "\"/请求\xC2\xA0\""},
      {"bidirectional controls", "\u061c\u200e\u200f\u202a\u202e\u2066\u2069",
       R"("\u061c\u200e\u200f\u202a\u202e\u2066\u2069")"},
      {"an emoji's joiner and the marks around the controls raw", "👩\u200d💻\u200b\u2065\u206a",
       "\"👩\u200d💻\u200b\u2065\u206a\""},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b",
       "\"a\uFFFDb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

TEST(RenderResponse, HumanTable) {
  struct Case {
    const char* name;
    ApiResponse response;
    std::string out;
  };
  const Case cases[] = {
      {"basic",
       {{"id", "name"}, {{"a1", "Alice"}}, "请求成功"},
       "id  name \n--  -----\na1  Alice\n请求成功"},
      {"nothing", {{}, {{"x"}}, ""}, ""},
      {"message only", {{}, {{"x"}}, "done  now"}, "done now"},
      {"width in scalar values",
       {{"名称", "n"}, {{"工作区甲", "1"}, {"b", "22"}}, ""},
       "名称    n \n----  --\n工作区甲  1 \nb     22"},
      {"short and long rows",
       {{"id", "name"}, {{"a"}, {"b", "Bob", "extra"}}, ""},
       "id  name\n--  ----\na \nb   Bob   " + kMasked},
      {"header redacted but widths from raw name", {{"a\tb"}, {{"x"}}, ""}, "a b\n---\nx  "},
      {"secret column",
       {{"accessToken"}, {{"abc"}}, ""},
       "accessToken\n-----------\n" + kMasked + "      "},
      {"controls escaped, widths as shown",
       {{"n", "m"}, {{"a\x1b[2J\u009b\x7f", "\u202eb\xFF"}, {"c", "d"}}, "\u2066完成\x07"},
       "n" + std::string(21, ' ') + "  m" + std::string(7, ' ') + "\n" + std::string(22, '-') +
           "  " + std::string(8, '-') + "\n" + R"(a\u001b[2J\u009b\u007f  \u202eb)" + "\uFFFD\n" +
           "c" + std::string(21, ' ') + "  d" + std::string(7, ' ') + "\n" + R"(\u2066完成\u0007)"},
      {"a JSON cell stays JSON",
       {{"响应"}, {{"{\"a\":\"\\u001b\u009b\u202e\"}"}}, ""},
       "响应" + std::string(24, ' ') + "\n" + std::string(26, '-') + "\n" +
           R"({"a":"\u001b\u009b\u202e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_response(c.response, false), c.out);
  }
}

TEST(RenderResponse, JsonEnvelope) {
  const ApiResponse response{{"id", "note"}, {{"a1", "x\ty", "more"}}, "请求\n成功"};
  const std::string out = render_response(response, true);
  // The tab and newline arrive as single spaces, not as the escapes json_string gives them, and
  // the third cell, which has no column, is masked rather than dropped.
  EXPECT_EQ(out, R"({"schema":"dravon.cli.v1","ok":true,"data":{"columns":["id","note"],)"
                 R"("rows":[["a1","x y",")" +
                     kMasked + R"("]],"message":"请求 成功"}})");
  EXPECT_TRUE(json::parse(out).has_value());

  // An empty response still carries both arrays and the message, so a consumer finds the same
  // keys.
  EXPECT_EQ(render_response({}, true),
            R"({"schema":"dravon.cli.v1","ok":true,"data":{"columns":[],"rows":[],"message":""}})");
}

TEST(RenderResponse, JsonCellInsideEnvelopeStaysJson) {
  const ApiResponse response{
      {"响应"}, {{R"({"n":2,"note":"x bearer ","value":"abc token=s","z":false})"}}, "请求成功"};
  const auto envelope = json::parse(render_response(response, true));
  ASSERT_TRUE(envelope.has_value());
  // Extracting the string undoes the envelope's escaping, leaving the cell's own JSON to be parsed
  // separately. A mask that consumed the quote after token=s would make that second parse fail.
  const std::string cell = (*envelope)["data"]["rows"][0][0].get<std::string>();
  const auto inner = json::parse(cell);
  ASSERT_TRUE(inner.has_value()) << cell;
  EXPECT_EQ(*inner, nlohmann::json::parse(R"({"n":2,"note":"x Bearer ","value":"abc token=)" +
                                          kMasked + R"(","z":false})"));
}

TEST(RenderError, BothForms) {
  const CliError auth{"CLI_AUTH_REQUIRED", "请先登录", 3};
  EXPECT_EQ(render_error(auth, false), "错误 [CLI_AUTH_REQUIRED] 请先登录");
  EXPECT_EQ(render_error(auth, true),
            R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_AUTH_REQUIRED",)"
            R"("message":"请先登录","exit":3}})");

  // Both fields carry terminal control sequences, so escaping only the message would fail here.
  const CliError hostile{"X\x1b[2J", "a\x1b]0;x\x07 \u009b31m\u202eb", 1};
  EXPECT_EQ(render_error(hostile, false),
            R"(错误 [X\u001b[2J] a\u001b]0;x\u0007 \u009b31m\u202eb)");
  EXPECT_EQ(render_error(hostile, true),
            R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"X\u001b[2J",)"
            R"("message":"a\u001b]0;x\u0007 \u009b31m\u202eb","exit":1}})");

  // The quote in the code is escaped in JSON alone, the trailing newline disappears from both
  // forms, and the negative exit value passes through unchanged.
  const CliError leaky{"X\"Y", "bad token=abc\n", -7};
  EXPECT_EQ(render_error(leaky, false), "错误 [X\"Y] bad token=" + kMasked);
  EXPECT_EQ(render_error(leaky, true),
            R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"X\"Y",)"
            R"("message":"bad token=)" +
                kMasked + R"(","exit":-7}})");
}

TEST(RenderParseError, EscapesControlsAndBidirectionalControlsAndMasksAsEveryErrorDoes) {
  EXPECT_EQ(render_parse_error(CliError::validation("CLI_CANCELLED", "操作已取消")),
            "CLI_CANCELLED：操作已取消");
  const CliError echoed = CliError::validation(
      "CLI_ARGUMENT_INVALID", "x 多余的参数：extra\u202e \u2066b\u061c  token=abc dvtt_0a");
  // The double space collapses to one, and the token value and the dvtt_ word are masked
  // separately, hence two masks.
  EXPECT_EQ(render_parse_error(echoed),
            R"(CLI_ARGUMENT_INVALID：x 多余的参数：extra\u202e \u2066b\u061c token=)" + kMasked +
                " " + kMasked);
  EXPECT_EQ(render_parse_error(CliError::validation("X\u200f", "a\x1b[2Jb")),
            R"(X\u200f：a\u001b[2Jb)");
}

}  // namespace
}  // namespace dravon::cli
