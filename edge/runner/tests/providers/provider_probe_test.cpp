#include <gtest/gtest.h>

#include "base/json.hpp"
#include "providers/acp_recorded_lines.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_harness.hpp"

namespace dravon::providers {
namespace {

testing::ProcessResult probe(std::vector<std::string> args, std::string stdin_text) {
  testing::ProcessRequest request;
  request.executable = testing::fake_program_path("provider_probe");
  request.args = std::move(args);
  request.stdin_text = std::move(stdin_text);
  return testing::run_process(request);
}

TEST(ProviderProbe, AcpDecodeGivesOneLinePerInputLine) {
  std::string input;
  for (const std::string_view line : acp_trace::recorded::kStartAllow) {
    input += std::string(line) + "\n";
  }
  input += "{not json\n";
  const auto result = probe({"acp-decode", "hermes_error"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<json::Json> lines;
  std::size_t start = 0;
  while (start < result.stdout_text.size()) {
    const std::size_t end = result.stdout_text.find('\n', start);
    lines.push_back(json::parse(result.stdout_text.substr(start, end - start)).value());
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), acp_trace::recorded::kStartAllow.size() + 1);
  EXPECT_EQ(lines[3],
            json::parse(
                R"([{"type":"ToolCall","tool":"bash","input":"bash\n{\"cwd\":\".\"}","paths":[]}])")
                .value());
  EXPECT_EQ(lines[5][0]["type"], "Approval");
  EXPECT_EQ(lines[5][0]["request_id"], 0);
  EXPECT_EQ(lines[5][0]["option_id"], "once");
  EXPECT_EQ(lines[5][0]["e10_fields"], nullptr);
  EXPECT_EQ(lines.back(), json::Json({{"error", R"(InvalidOutput("ACP 输出不是有效 JSON"))"}}));
  EXPECT_EQ(lines[lines.size() - 2],
            json::parse(R"([{"type":"Usage","model":null,"input_tokens":11,"output_tokens":7,)"
                        R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_micros":0},)"
                        R"({"type":"Completed"}])")
                .value());
}

TEST(ProviderProbe, RedactAppendsNothing) {
  const auto result = probe({"redact"}, "key token=abc123 end");
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find("abc123"), std::string::npos);
  EXPECT_TRUE(result.stdout_text.starts_with("key token="));
  EXPECT_TRUE(result.stdout_text.ends_with(" end"));
  EXPECT_EQ(probe({"bogus"}, "").exit_code, 2);
}

}  // namespace
}  // namespace dravon::providers
