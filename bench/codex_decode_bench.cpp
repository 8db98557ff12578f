// codex_decode_bench: Codex app-server lines through the whole poll path (pipe, reader thread,
// poll, the parser, the decoder, redaction) against the strict reader's bare parse of the same
// lines (target: at most 1.5 times each), for the recorded turns, 2 KB message deltas of English
// and 2 KB deltas of one repeated letter. The two sides alternate run by run; each figure is MB
// per processor second, the ratio is the median of the runs' ratios (the target's check), the
// spread is the runs' lowest and highest ratio, and the fastest-run ratio is that of each side's
// fastest run.
#include <cstdio>
#include <string>
#include <vector>

#include "poll_path.hpp"

namespace {

using dravon::providers::adapter::ProviderKind;
namespace poll_path = dravon::bench::poll_path;

const std::string kTurnCompleted =
    R"({"method":"turn/completed","params":{"threadId":"019a0000-0000-7000-8000-000000000001","turn":{"id":"0","items":[],"status":"completed","error":null}}})";

std::string delta_line(const std::string& text) {
  return R"({"method":"item/agentMessage/delta","params":{"threadId":"019a0000-0000-7000-8000-000000000001","turnId":"0","itemId":"msg_0","delta":")" +
         text + R"("}})";
}

std::vector<std::string> recorded_lines() {
  return poll_path::recorded_outputs(
      "codex", {"app-server-text.jsonl", "app-server-tool.jsonl", "app-server-approval.jsonl"});
}

}  // namespace

int main() {
  bool ok = true;
  const auto check = [&ok](const poll_path::Figures& f) { ok = ok && f.ratio <= 1.5; };
  check(poll_path::compare(ProviderKind::kCodex,
                           poll_path::recorded_stream(ProviderKind::kCodex, recorded_lines()),
                           "Codex recorded turns"));
  check(poll_path::compare(ProviderKind::kCodex,
                           {{delta_line(poll_path::english(2000))}, {kTurnCompleted}},
                           "Codex 2 KB English"));
  check(poll_path::compare(ProviderKind::kCodex,
                           {{delta_line(std::string(2000, 'a'))}, {kTurnCompleted}},
                           "Codex 2 KB one letter"));
  return ok ? 0 : 1;
}
