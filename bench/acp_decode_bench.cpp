// acp_decode_bench: acp_trace::decode_line (one read of the line, then the decoding and the
// redaction of its texts) over ACP agent lines against the strict reader's bare parse of the same
// lines (target: at most 1.5 times), for typical lines, 2 KiB chunks of English text and 2 KiB
// chunks of one repeated letter. The two sides alternate run by run; each figure is MB per
// processor second, the ratio is of the medians, and the spread is the ratios' lowest and highest.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/acp_trace.hpp"

namespace {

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

std::string chunk_line(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_d95754d13ffeXzvCYtnbimYu6t","update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_1","content":{"type":"text","text":")" +
         text + R"("}}}})";
}

std::string english(std::size_t bytes) {
  const std::string sentence =
      "The build passes on the second try after the missing header was added to the list. ";
  std::string text;
  while (text.size() + sentence.size() <= bytes) text += sentence;
  return text;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double timed(const std::function<void()>& work) {
  const double start = cpu_seconds();
  work();
  return cpu_seconds() - start;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

int compare(const char* name, const std::vector<std::string>& kinds) {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < (8U << 20U)) {
    for (const std::string& line : kinds) {
      lines.push_back(line);
      bytes += line.size();
    }
  }
  constexpr int kRuns = 9;
  std::size_t sink = 0;
  std::vector<double> parse_times;
  std::vector<double> decode_times;
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    const double parse = timed([&] {
      for (const std::string& line : lines) {
        sink += dravon::json::parse(line, dravon::json::Duplicates::kKeepLast).has_value();
      }
    });
    const double decode = timed([&] {
      for (const std::string& line : lines) {
        auto events = dravon::providers::acp_trace::decode_line(line, "hermes_error");
        sink += events ? events->size() : 0;
      }
    });
    parse_times.push_back(parse);
    decode_times.push_back(decode);
    ratios.push_back(decode / parse);
  }
  const double ratio = median(decode_times) / median(parse_times);
  std::printf("%s: decode_line %.1f MB/cpu-s, bare parse %.1f MB/cpu-s (%zu)\n", name,
              bytes / median(decode_times) / 1e6, bytes / median(parse_times) / 1e6, sink);
  std::printf("%s: ratio %.3f (runs %d interleaved, spread %.3f..%.3f; target <= 1.50)\n", name,
              ratio, kRuns, *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
  return ratio <= 1.5 ? 0 : 1;
}

}  // namespace

int main() {
  int status = 0;
  status |= compare("typical lines", typical_lines());
  status |= compare("2 KiB English", {chunk_line(english(2000))});
  status |= compare("2 KiB one letter", {chunk_line(std::string(2000, 'a'))});
  return status;
}
