// claude_code_decode_bench: claude_code::decode over 100,000 lines of real recorded turns against
// json::parse of the same lines (target: at most 1.5 times).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/agents/claude_code.hpp"
#include "testing/bench_timing.hpp"

namespace {

using dravon::testing::best_seconds;

// The lines of the recorded turns: the session start, status lines, stream deltas, content blocks
// with a tool call and its result, and the result lines.
std::vector<std::string> recorded_lines() {
  std::vector<std::string> lines;
  for (const char* name : {"claude-code-2.1.346-stream-json-text-turn.jsonl",
                           "claude-code-2.1.346-stream-json-tool-turn.jsonl"}) {
    std::ifstream file(std::filesystem::path(DRAVON_AGENT_FIXTURES) / "claude_code" / name);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace

int main() {
  const std::vector<std::string> kinds = recorded_lines();
  if (kinds.empty()) {
    std::fprintf(stderr, "no recorded lines under %s\n", DRAVON_AGENT_FIXTURES);
    return 2;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (lines.size() < 100000) {
    const std::string& line = kinds[lines.size() % kinds.size()];
    lines.push_back(line);
    bytes += line.size();
  }
  std::size_t sink = 0;
  const auto parse_all = [&] {
    for (const std::string& line : lines) {
      sink += dravon::json::parse(line, dravon::json::Duplicates::kKeepLast).has_value();
    }
  };
  const auto decode_all = [&] {
    for (const std::string& line : lines) {
      auto events = dravon::providers::claude_code::decode(line);
      sink += events ? events->size() : 0;
    }
  };
  // Alternated rounds, so a busy machine slows both sides alike.
  double baseline = 1e300;
  double ours = 1e300;
  for (int round = 0; round < 5; ++round) {
    baseline = std::min(baseline, best_seconds(1, parse_all));
    ours = std::min(ours, best_seconds(1, decode_all));
  }
  const double ratio = ours / baseline;
  std::printf("claude_code::decode: %.1f MB/s, json::parse alone %.1f MB/s over %zu lines (%zu)\n",
              bytes / ours / 1e6, bytes / baseline / 1e6, lines.size(), sink);
  std::printf("claude_code::decode / json::parse ratio %.3f (target <= 1.50)\n", ratio);
  return ratio <= 1.5 ? 0 : 1;
}
