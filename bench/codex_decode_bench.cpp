// codex_decode_bench: codex::decode over 100,000 recorded app-server lines against json::parse of
// the same lines (target: at most 1.5 times). The recordings' directory is the first argument.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/agents/codex.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace fs = std::filesystem;
using dravon::testing::best_seconds;

// Every line Codex printed that reaches the decoder (answers to the runner's own requests do not).
std::vector<std::string> recorded_lines(const fs::path& directory) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream file(entry.path());
    for (std::string text; std::getline(file, text);) {
      const auto record = dravon::json::parse(text);
      if (!record || (*record)["dir"] != "out") continue;
      const std::string line = (*record)["line"].get<std::string>();
      const auto message = dravon::json::parse(line);
      if (message && message->contains("method")) lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codex_decode_bench <recordings directory>\n");
    return 2;
  }
  const std::vector<std::string> recorded = recorded_lines(argv[1]);
  if (recorded.empty()) {
    std::fprintf(stderr, "no recorded lines in %s\n", argv[1]);
    return 2;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 100'000; ++i) {
    lines.push_back(recorded[i % recorded.size()]);
    bytes += lines.back().size();
  }
  std::size_t sink = 0;
  const double baseline = best_seconds(5, [&] {
    for (const std::string& line : lines) {
      sink += dravon::json::parse(line, dravon::json::Duplicates::kKeepLast).has_value();
    }
  });
  std::size_t failures = 0;
  const double ours = best_seconds(5, [&] {
    for (const std::string& line : lines) {
      auto events = dravon::providers::codex::decode(line);
      if (events) {
        sink += events->size();
      } else {
        ++failures;
      }
    }
  });
  const double ratio = ours / baseline;
  std::printf("%zu lines (%zu distinct, %zu bytes), %zu failed to decode (%zu)\n", lines.size(),
              recorded.size(), bytes, failures, sink);
  std::printf("codex::decode: %.1f MB/s, json::parse alone %.1f MB/s\n", bytes / ours / 1e6,
              bytes / baseline / 1e6);
  std::printf("codex::decode / json::parse ratio %.3f (target <= 1.50)\n", ratio);
  return failures == 0 && ratio <= 1.5 ? 0 : 1;
}
