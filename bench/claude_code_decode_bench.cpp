// claude_code_decode_bench: Claude Code's stream-JSON lines through the whole poll path (pipe,
// reader thread, poll, the parser, the decoder, redaction) against the strict reader's bare parse
// of the same lines (target: at most 1.5 times each), for the recorded turns, 2 KB text deltas of
// English and 2 KB deltas of one repeated letter. The two sides alternate run by run; each figure
// is MB per processor second, the ratio is the median of the runs' ratios (the target's check),
// the spread is the runs' lowest and highest ratio, and the fastest-run ratio is that of each
// side's fastest run.
#include <cstdio>
#include <string>
#include <vector>

#include "poll_path.hpp"

namespace {

using dravon::providers::adapter::ProviderKind;
namespace poll_path = dravon::bench::poll_path;

const std::string kResult =
    R"({"type":"result","subtype":"success","is_error":false,"duration_ms":2400,"num_turns":1,"result":"done","session_id":"6cb16ec1-2233-4317-a19d-a5c80764847b","total_cost_usd":0.01,"usage":{"input_tokens":11,"output_tokens":7}})";

std::string delta_line(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         text +
         R"("}},"session_id":"6cb16ec1-2233-4317-a19d-a5c80764847b","parent_tool_use_id":null,"uuid":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"})";
}

std::vector<std::string> recorded_lines() {
  return poll_path::recorded_outputs("claude_code",
                                     {"claude-code-2.1.346-stream-json-text-turn.jsonl",
                                      "claude-code-2.1.346-stream-json-tool-turn.jsonl"});
}

}  // namespace

int main() {
  bool ok = true;
  const auto check = [&ok](const poll_path::Figures& f) { ok = ok && f.ratio <= 1.5; };
  check(poll_path::compare(ProviderKind::kClaudeCode,
                           poll_path::recorded_stream(ProviderKind::kClaudeCode, recorded_lines()),
                           "Claude Code recorded turns"));
  check(poll_path::compare(ProviderKind::kClaudeCode,
                           {{delta_line(poll_path::english(2000))}, {kResult}},
                           "Claude Code 2 KB English"));
  check(poll_path::compare(ProviderKind::kClaudeCode,
                           {{delta_line(std::string(2000, 'a'))}, {kResult}},
                           "Claude Code 2 KB one letter"));
  return ok ? 0 : 1;
}
