// acp_decode_bench: acp_trace::decode_line over typical ACP agent lines against json::parse of the
// same lines (target: at most 2 times).
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/acp_trace.hpp"
#include "testing/bench_timing.hpp"

namespace {

using dravon::testing::best_seconds;

// What an ACP agent prints during a turn: message chunks, tool calls and their updates, a
// permission request, usage and the prompt response.
std::vector<std::string> typical_lines() {
  const std::string session = R"("sessionId":"ses_d95754d13ffeXzvCYtnbimYu6t")";
  return {
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + session +
          R"(,"update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_1","content":{"type":"text","text":"Looking at the build files before changing anything."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + session +
          R"(,"update":{"sessionUpdate":"tool_call","toolCallId":"call_1","title":"bash","kind":"execute","status":"pending","locations":[{"path":"."}],"rawInput":{"command":"make test","cwd":"."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + session +
          R"(,"update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"make test","content":[{"type":"content","content":{"type":"text","text":"ok 12 tests"}}],"rawOutput":{"output":"ok 12 tests","metadata":{"exit":0,"truncated":false}}}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{)" + session +
          R"(,"toolCall":{"toolCallId":"call_2","title":"edit src/a.c","kind":"edit","content":[{"type":"diff","path":"src/a.c","oldText":"a","newText":"b"}]},"options":[{"optionId":"once","kind":"allow_once","name":"Allow once"},{"optionId":"reject","kind":"reject_once","name":"Reject"}]}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + session +
          R"(,"update":{"sessionUpdate":"plan","entries":[{"content":"build","status":"completed"},{"content":"test","status":"in_progress"}]}}})",
      R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":11,"outputTokens":7,"totalTokens":18},"_meta":{}}})",
  };
}

}  // namespace

int main() {
  const std::vector<std::string> kinds = typical_lines();
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < (32U << 20U)) {
    for (const std::string& line : kinds) {
      lines.push_back(line);
      bytes += line.size();
    }
  }
  std::size_t sink = 0;
  const double baseline = best_seconds(3, [&] {
    for (const std::string& line : lines) {
      sink += dravon::json::parse(line, dravon::json::Duplicates::kKeepLast).has_value();
    }
  });
  const double ours = best_seconds(3, [&] {
    for (const std::string& line : lines) {
      auto events = dravon::providers::acp_trace::decode_line(line, "hermes_error");
      sink += events ? events->size() : 0;
    }
  });
  const double ratio = ours / baseline;
  std::printf("decode_line: %.1f MB/s, json::parse alone %.1f MB/s (%zu)\n", bytes / ours / 1e6,
              bytes / baseline / 1e6, sink);
  std::printf("decode_line / json::parse ratio %.3f (target <= 2.00)\n", ratio);
  return ratio <= 2.0 ? 0 : 1;
}
