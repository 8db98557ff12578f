// acp_decode_bench: ACP agent lines through the whole poll path (pipe, reader thread, poll, the
// parser, Hermes's decoder, redaction) against the strict reader's bare parse of the same lines
// (target: at most 1.5 times each), for typical lines, 2 KB message chunks of English, 2 KB
// chunks of one repeated letter and the recorded ACP turns. The two sides alternate run by run;
// each figure is MB per processor second, the ratio is the median of the runs' ratios (the
// target's check), the spread is the runs' lowest and highest ratio, and the fastest-run ratio is
// that of each side's fastest run.
#include <cstdio>
#include <string>
#include <vector>

#include "poll_path.hpp"

namespace {

using dravon::providers::adapter::ProviderKind;
namespace poll_path = dravon::bench::poll_path;

const std::string kSession = R"("sessionId":"ses_d95754d13ffeXzvCYtnbimYu6t")";
const std::string kPromptAnswer =
    R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":11,"outputTokens":7,"totalTokens":18},"_meta":{}}})";

// What an ACP agent prints during a turn: message chunks, tool calls and their updates, a
// permission request and a plan.
std::vector<std::string> typical_lines() {
  return {
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + kSession +
          R"(,"update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_1","content":{"type":"text","text":"Looking at the build files before changing anything."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + kSession +
          R"(,"update":{"sessionUpdate":"tool_call","toolCallId":"call_1","title":"bash","kind":"execute","status":"pending","locations":[{"path":"."}],"rawInput":{"command":"make test","cwd":"."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + kSession +
          R"(,"update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"in_progress","title":"make test","content":[{"type":"content","content":{"type":"text","text":"ok 12 tests"}}],"rawOutput":{"output":"ok 12 tests","metadata":{"exit":0,"truncated":false}}}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{)" + kSession +
          R"(,"toolCall":{"toolCallId":"call_2","title":"edit src/a.c","kind":"edit","content":[{"type":"diff","path":"src/a.c","oldText":"a","newText":"b"}]},"options":[{"optionId":"once","kind":"allow_once","name":"Allow once"},{"optionId":"reject","kind":"reject_once","name":"Reject"}]}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{)" + kSession +
          R"(,"update":{"sessionUpdate":"plan","entries":[{"content":"build","status":"completed"},{"content":"test","status":"in_progress"}]}}})",
  };
}

std::string chunk_line(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{)" + kSession +
         R"(,"update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_1","content":{"type":"text","text":")" +
         text + R"("}}}})";
}

std::vector<std::string> recorded_lines() {
  return poll_path::recorded_outputs("acp", {"acp-opencode-1.19.5-start-tool-allow.jsonl",
                                             "acp-opencode-1.19.5-start-tool-deny.jsonl"});
}

}  // namespace

int main() {
  bool ok = true;
  const auto check = [&ok](const poll_path::Figures& f) { ok = ok && f.ratio <= 1.5; };
  check(poll_path::compare(ProviderKind::kHermes, {typical_lines(), {kPromptAnswer}},
                           "ACP typical lines"));
  check(poll_path::compare(ProviderKind::kHermes,
                           {{chunk_line(poll_path::english(2000))}, {kPromptAnswer}},
                           "ACP 2 KB English"));
  check(poll_path::compare(ProviderKind::kHermes,
                           {{chunk_line(std::string(2000, 'a'))}, {kPromptAnswer}},
                           "ACP 2 KB one letter"));
  check(poll_path::compare(ProviderKind::kHermes,
                           poll_path::recorded_stream(ProviderKind::kHermes, recorded_lines()),
                           "ACP recorded turns"));
  return ok ? 0 : 1;
}
