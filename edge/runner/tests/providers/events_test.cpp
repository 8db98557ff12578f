/*
 * Takes raw output lines and single fields from a provider through parsing, field lookup and the
 * event builders, and compares the events or errors that come out. Errors are mostly compared
 * whole, Chinese text included, so rewording a message means changing its row here. The later
 * tests cover what is done to text on its way into an event: length limits, cuts at character
 * borders and redaction of secrets.
 */
#include "providers/events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "providers/printers.hpp"

namespace dravon::providers::adapter {
namespace {

TEST(ParsedJson, ErrorsNameCategoryPositionAndLength) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  // The column counts from 1 and points at the byte where parsing stopped: in "{x}" that is the x
  // at 2, and in "{} x" the x at 4, after the blank. Input that ends too early reports its own
  // length instead, 5 for the cut-off object and 0 for the empty line.
  const Case cases[] = {
      {"empty line", "",
       "提供商输出不是有效 JSON（category=Eof, line=1, column=0, frame_bytes=0）"},
      {"cut short", R"({"a":)",
       "提供商输出不是有效 JSON（category=Eof, line=1, column=5, frame_bytes=5）"},
      {"syntax", "{x}",
       "提供商输出不是有效 JSON（category=Syntax, line=1, column=2, frame_bytes=3）"},
      {"trailing characters", "{} x",
       "提供商输出不是有效 JSON（category=Syntax, line=1, column=4, frame_bytes=4）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parsed_json(c.line);
    // Stops the test here on success, since error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), AdapterError::invalid_output(c.message));
  }
}

TEST(ParsedJson, AWellFormedLineTooCostlyToHoldIsADataError) {
  std::string zeros = "[";
  // Makes 1,048,577 zeros in about 2 MiB of valid JSON. The line is refused for what it would cost
  // in memory, hence category Data rather than Syntax.
  for (int i = 0; i < (1 << 20); ++i) zeros += "0,";
  zeros += "0]";
  const auto parsed = parsed_json(zeros);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().message.starts_with("提供商输出不是有效 JSON（category=Data, "))
      << parsed.error().message;
}

TEST(ParsedJson, HostileInputIsAnErrorNotACrash) {
  // Each bracket opens another level, so a parser that recursed without a depth limit could run
  // out of stack here.
  const std::string deep(100000, '[');
  const auto parsed = parsed_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, AdapterErrorKind::kInvalidOutput);
  // The length 9 is given because the text holds a raw NUL; without it the string would end there
  // and the test would see just a cut-off line.
  EXPECT_FALSE(parsed_json(std::string("{\"a\":\"\0\"}", 9)));
  // A repeated key keeps its last value instead of ending the run.
  const auto repeated = parsed_json(R"({"type":"a","type":"b"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["type"], "b");
}

TEST(FindJsonField, OwnMemberFirstThenMembersInNameOrder) {
  const auto top = *parsed_json(R"({"b":{"id":2},"id":1})");
  EXPECT_EQ(*find_json_field(top, "id"), 1);
  // "b" is written first, but members are searched in name order, so the id below "a" is found
  // first, through an array and a nested object.
  const auto nested = *parsed_json(R"({"b":{"id":"from b"},"a":[{"x":{"id":"from a"}}]})");
  EXPECT_EQ(*find_json_field(nested, "id"), "from a");
  EXPECT_EQ(find_json_field(nested, "missing"), nullptr);
}

// Scalars come back as text, also from a nested object. An empty string, null, an array and a
// missing field all end in the same error.
TEST(JsonRequired, Kinds) {
  EXPECT_EQ(json_required(R"({"a":{"k":true}})", "k"), "true");
  EXPECT_EQ(json_required(R"({"k":12.5})", "k"), "12.5");
  EXPECT_EQ(json_required(R"({"k":"v"})", "k"), "v");
  for (const char* line : {R"({"k":""})", R"({"k":null})", R"({"k":[]})", R"({"x":1})"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(json_required(line, "k").error(), AdapterError::invalid_output("事件缺少或无效 k"));
  }
}

TEST(Events, MetadataBoundsAndEscaping) {
  EXPECT_TRUE(safe_metadata("tool", std::string(1024, 'a')));
  EXPECT_EQ(safe_metadata("tool", std::string(1025, 'a')).error(),
            AdapterError::invalid_output("tool 超过元数据长度限制"));
  EXPECT_EQ(started(std::string(1025, 's')).error(),
            AdapterError::invalid_output("session 超过元数据长度限制"));
  EXPECT_EQ(failed("c", std::string(1025, 'm')).error(),
            AdapterError::invalid_output("message 超过元数据长度限制"));
  // The last character takes 3 bytes, so the text is 1026 bytes long. Cutting at 1024 would split
  // that character; it is dropped whole and 1023 bytes remain.
  EXPECT_EQ(truncate_utf8_bytes(std::string(1023, 'a') + "中", 1024), std::string(1023, 'a'));
  EXPECT_EQ(safe_approval_target(std::string(1023, 'a') + "中"), std::string(1023, 'a'));
  EXPECT_EQ(json_escape("a\"b\\c\n中"), R"(a\"b\\c\n中)");
  EXPECT_EQ(output("token=abc"), ProviderEvent(Output{"token=[已脱敏]"}));
  EXPECT_EQ(safe_structured_file_path(std::string(4096, 'p')), std::string(4096, 'p'));
  // Empty, one byte over the limit of 4096, and holding a control character: all three share one
  // message.
  for (const std::string& bad : {std::string(), std::string(4097, 'p'), std::string("a\tb")}) {
    EXPECT_EQ(safe_structured_file_path(bad).error(),
              AdapterError::invalid_output("ACP 结构化文件路径无效或超过长度限制"));
  }
}

TEST(Events, ApprovalsRecordWhetherAPersonMustDecide) {
  // The command is both dangerous and carries a password, so this shows that redacting the target
  // leaves the decision flag and the rest of the command intact.
  const auto danger = approval_with_id("command_execution", "sudo rm -rf / password=x", 7);
  ASSERT_TRUE(danger);
  const auto& event = std::get<Approval>(*danger);
  EXPECT_TRUE(event.human_approval_required);
  EXPECT_EQ(event.request_id, 7u);
  EXPECT_EQ(event.target, "sudo rm -rf / password=[已脱敏]");
  EXPECT_FALSE(std::get<Approval>(*approval("file_change", "sudo x")).human_approval_required);
  const auto acp = approval_acp("edit", "a.txt", 3, "allow-once", {"a.txt", "b.txt"});
  ASSERT_TRUE(acp);
  EXPECT_EQ(std::get<Approval>(*acp).option_id, "allow-once");
  EXPECT_EQ(std::get<Approval>(*acp).paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  // Each path in an approval is held to the 1024-byte metadata limit, not to the 4096 bytes
  // allowed by safe_structured_file_path.
  EXPECT_EQ(approval_acp("edit", "t", 3, std::nullopt, {std::string(1025, 'p')}).error(),
            AdapterError::invalid_output("path 超过元数据长度限制"));
}

TEST(Events, Usage) {
  // Mixes snake case, camel case and the prompt/completion names in one nested object; each
  // reaches its own counter, and the model name is trimmed.
  const auto full = usage(R"({"usage":{"model":" glm ","prompt_tokens":10,"completion_tokens":3,)"
                          R"("cache_read_input_tokens":2,"cacheWriteTokens":1,"costMicros":99}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, ProviderEvent(Usage{"glm", 10, 3, 2, 1, 99}));
  EXPECT_EQ(usage(R"({"x":1})"), ProviderEvent(Usage{}));
  // The first key present decides, even with a bad value.
  EXPECT_EQ(usage(R"({"input_tokens":"12","inputTokens":5})").error(),
            AdapterError::invalid_output("用量字段 input_tokens 类型无效"));
  EXPECT_EQ(usage(R"({"output_tokens":-1})").error(),
            AdapterError::invalid_output("用量字段 output_tokens 必须是非负整数"));
  // A number written with a fraction is refused even when its value is whole.
  EXPECT_EQ(usage(R"({"cost_micros":1.0})").error(),
            AdapterError::invalid_output("用量字段 cost_micros 必须是非负整数"));
}

TEST(Events, CollectUsageSaturates) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max - 1 plus 5 would wrap round to 3; the sum stays at max instead. The Output event between
  // the two adds nothing.
  const std::vector<ProviderEvent> events = {Usage{std::nullopt, max - 1, 1, 0, 0, 0}, Output{"x"},
                                             Usage{std::nullopt, 5, 2, 3, 4, 5}};
  EXPECT_EQ(collect_usage(events), (UsageTotals{max, 3, 3, 4, 5}));
}

TEST(Events, ClassifyError) {
  struct Case {
    int exit_code;
    std::string stderr_text;
    ErrorClass expected;
  };
  // The exit code is looked at before the text: 137 gives kKilled although the message says
  // "unauthorized". With other codes the text decides, ignoring case.
  const Case cases[] = {
      {137, "unauthorized", ErrorClass::kKilled},
      {124, "", ErrorClass::kTimeout},
      {1, "BEARER rejected", ErrorClass::kAuthentication},
      {2, "could not parse", ErrorClass::kParse},
      {1, "", ErrorClass::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    EXPECT_EQ(classify_error(c.exit_code, c.stderr_text).error_class, c.expected);
  }
  // The invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8, so the kept text is valid UTF-8 as
  // well as redacted.
  EXPECT_EQ(classify_error(1, "token=abc \xFF").text, "token=[已脱敏] \xEF\xBF\xBD");
}

}  // namespace
}  // namespace dravon::providers::adapter
