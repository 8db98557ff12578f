// The provider framework's hot paths, each against a baseline measured in the same run:
//   providers_bench parse <dir>    ParseState::parse over 64 MiB of typical agent lines against
//                                  json::parse of the same lines (target: at most 2 times)
//   providers_bench redact         redact of 10 MiB dense with "token=" against 1 MiB (target:
//                                  at most 12 times, i.e. linear)
//   providers_bench digest <dir>   stream_digest of 512 MiB against knowledge::sha256_file_hex
//                                  (target: at most 1.3 times)
// Each reports its figures and exits 1 when the target is missed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "lease/knowledge.hpp"
#include "providers/output_parser.hpp"
#include "providers/redact.hpp"
#include "providers/trust.hpp"
#include "testing/bench_timing.hpp"

using dravon::testing::best_seconds;

namespace {

namespace fs = std::filesystem;
namespace adapter = dravon::providers::adapter;
using Clock = std::chrono::steady_clock;

// The modes end in this call and main returns its value, so it is the process's exit status. A
// ratio equal to the target passes; a NaN ratio compares false and counts as a miss.
int verdict(const char* what, double ratio, double target) {
  std::printf("%s ratio %.3f (target <= %.2f)\n", what, ratio, target);
  return ratio <= target ? 0 : 1;
}

// Lines in the shape agents write: notifications with text, tool calls and usage.
std::string typical_lines(std::size_t bytes) {
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"0190a1b2-c3d4","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"正在分析仓库结构，读取 src/main.rs 与 Cargo.toml 以确认依赖关系。"}}}})",
      R"({"type":"assistant","message":{"id":"msg_01","content":[{"type":"tool_use","name":"Bash","input":{"command":"cargo test --workspace -- --nocapture","description":"run the tests"}}]}})",
      R"({"type":"result","usage":{"input_tokens":12034,"output_tokens":812,"cache_read_input_tokens":9000},"model":"glm-4.6"})",
  };
  std::string text;
  // The size is checked before a whole line is added, so the text may run past `bytes` by less
  // than one line and always ends in a line feed.
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += lines[i % 3];
    text += '\n';
  }
  return text;
}

int bench_parse() {
  constexpr std::size_t kBytes = 64u << 20;
  constexpr std::size_t kChunk = 8192;
  const std::string text = typical_lines(kBytes);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    // The trailing line feed from typical_lines means find succeeds for every line. The views
    // point into `text`, which has to outlive them.
    const std::size_t end = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  // The results are summed and printed so that the compiler cannot drop the measured calls.
  std::size_t sink = 0;
  const double baseline = best_seconds(3, [&] {
    for (const auto line : lines) {
      sink += dravon::json::parse(line, dravon::json::Duplicates::kKeepLast).has_value();
    }
  });
  // Answers every line with a single Ignored event without looking at it, which keeps a provider's
  // own decoding out of the measured time.
  const adapter::LineDecoder decode = [](std::string_view) {
    return std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>(
        std::vector<adapter::ProviderEvent>{adapter::Ignored{}});
  };
  const double ours = best_seconds(3, [&] {
    // One state lives through all chunks of a run, because cuts at 8192 bytes fall inside lines
    // and the rest of a line arrives with the next chunk. Each timed run begins with a new state.
    adapter::ParseState state;
    auto now = Clock::now();
    for (std::size_t start = 0; start < text.size(); start += kChunk) {
      // The clock is only simulated: 64 MiB in chunks of 8 KiB moves it on by 8192 seconds without
      // waiting. With real time, hundreds of thousands of lines would run into the parser's limit
      // on events per second.
      now += std::chrono::seconds(1);  // every chunk in a fresh rate window
      auto result = state.parse(decode, adapter::ParseMode::kJsonLines, false,
                                std::string_view(text).substr(start, kChunk), now);
      if (!result) std::abort();
      sink += result->events.size();
    }
  });
  std::printf("parse: %.1f MB/s, json::parse alone %.1f MB/s (%zu)\n", text.size() / ours / 1e6,
              text.size() / baseline / 1e6, sink % 2);
  return verdict("ParseState::parse / json::parse", ours / baseline, 2.0);
}

int bench_redact() {
  // Repeats a 13-byte match until the size is reached: 1 MiB takes 80660 copies, 4 bytes over.
  const auto dense = [](std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "token=abcdef ";
    return text;
  };
  const std::string small = dense(1u << 20);
  const std::string large = dense(10u << 20);
  std::size_t sink = 0;
  const double one = best_seconds(7, [&] { sink += adapter::redact(small).size(); });
  const double ten = best_seconds(7, [&] { sink += adapter::redact(large).size(); });
  std::printf("redact: 1 MiB %.3f s, 10 MiB %.3f s (%zu)\n", one, ten, sink % 2);
  // Ten times the input gives a ratio near 10 when the cost is linear and near 100 when it is
  // quadratic, so 12 leaves room for noise only.
  return verdict("redact 10 MiB / 1 MiB", ten / one, 12.0);
}

int bench_digest(const fs::path& dir) {
  const fs::path file = dir / "digest.bin";
  {
    // The enclosing block closes the stream, which writes out its buffer before either side reads
    // the file.
    std::ofstream out(file, std::ios::binary);
    std::string block(1u << 20, '\0');
    // 131 is odd, so each 256 bytes hold every byte value once: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 512; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::size_t sink = 0;
  const double baseline =
      best_seconds(3, [&] { sink += dravon::knowledge::sha256_file_hex(file)->size(); });
  const double ours = best_seconds(3, [&] {
    // Opened anew in each run, so reading starts at offset zero.
    dravon::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    sink += adapter::stream_digest(fd.get())->size();
  });
  fs::remove(file);
  std::printf("digest: stream_digest %.3f s, sha256_file_hex %.3f s (%zu)\n", ours, baseline,
              sink % 2);
  return verdict("stream_digest / sha256_file_hex", ours / baseline, 1.3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "parse") return bench_parse();
  if (mode == "redact") return bench_redact();
  // A digest call without its directory, or with extra arguments, falls through to the usage text
  // and status 2, distinct from the 1 of a missed target.
  if (mode == "digest" && argc == 3) return bench_digest(argv[2]);
  std::fprintf(stderr, "usage: %s parse | redact | digest <dir>\n", argv[0]);
  return 2;
}
