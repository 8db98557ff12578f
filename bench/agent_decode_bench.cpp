// agent_decode_bench: copilot_cli::decode and opencode::decode, each over 100,000 lines in the
// shape the agent prints, against the framework's bare parse of the same lines (target: at most
// 1.5 times each).
#include <cstdio>
#include <string>
#include <vector>

#include "providers/agents/copilot_cli.hpp"
#include "providers/agents/opencode.hpp"
#include "providers/events.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace adapter = dravon::providers::adapter;
using dravon::testing::best_seconds;

constexpr std::size_t kLines = 100'000;

// One line of each event kind. In a raw string the \n inside detailedContent stays a backslash and
// an n, a JSON escape, so each entry remains a single line.
std::vector<std::string> copilot_lines() {
  return {
      R"json({"type":"session.start","data":{"sessionId":"7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f","producer":"copilot-agent","startTime":"2026-12-12T13:43:41.650Z"}})json",
      R"json({"type":"assistant.turn_start","data":{"turnId":"0"}})json",
      R"json({"type":"assistant.message_delta","data":{"messageId":"m1","deltaContent":"Looking at the build files before changing anything."}})json",
      R"json({"type":"assistant.message","data":{"messageId":"m1","content":"Looking at the build files.","outputTokens":42,"model":"gpt-5","toolRequests":[{"toolCallId":"call_1","name":"bash","arguments":{"command":"make test","description":"run the tests"},"intentionSummary":"Run the tests"}]}})json",
      R"json({"type":"tool.execution_complete","data":{"toolCallId":"call_1","name":"bash","success":true,"result":{"content":"ok 12 tests","detailedContent":"ok 12 tests\n"}}})json",
      R"json({"type":"usage","data":{"model":"gpt-5","inputTokens":12034,"outputTokens":812,"cacheReadTokens":9000}})json",
      R"json({"type":"result","sessionId":"7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f","exitCode":0,"usage":{"premiumRequests":1}})json",
  };
}

// Lines as the published agent prints them.
std::vector<std::string> opencode_lines() {
  // The json delimiter is needed here: the tool output "(no output)" contains a parenthesis
  // followed by a quote, which would end a plain raw string early. The last line carries Chinese
  // text, so multibyte UTF-8 is part of the measured work.
  return {
      R"json({"type":"step_start","timestamp":1797082787181,"sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","part":{"id":"prt_26a7b2d560013WtfJi8iodhgnk","messageID":"msg_26a7b2b53001YLEbPSuIMmBqq1","sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","snapshot":"4b825dc642cb6eb9a060e54bf8d69288fbee4904","type":"step-start"}})json",
      R"json({"type":"tool_use","timestamp":1797082787217,"sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","part":{"type":"tool","tool":"bash","callID":"call_fake1","state":{"status":"completed","input":{"command":"echo ok > proof.txt","description":"run the requested command"},"output":"(no output)","metadata":{"output":"(no output)","exit":0,"truncated":false},"title":"echo ok > proof.txt","time":{"start":1797082787172,"end":1797082787213}},"id":"prt_26a7b2d5b001HW9M1nbhdXzZTi","sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","messageID":"msg_26a7b2b53001YLEbPSuIMmBqq1"}})json",
      R"json({"type":"step_finish","timestamp":1797082787251,"sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","part":{"id":"prt_26a7b2dae001v0XxzoKE1UYIvX","reason":"tool-calls","snapshot":"0b332199443852e8729f45c9976eaaae5de41a84","messageID":"msg_26a7b2b53001YLEbPSuIMmBqq1","sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","type":"step-finish","tokens":{"total":18,"input":11,"output":7,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0}})json",
      R"json({"type":"text","timestamp":1797082787368,"sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","part":{"id":"prt_26a7b2e1d001yfVUzI5v2uq6u0","messageID":"msg_26a7b2dc60014yGGx6M2c0HDpi","sessionID":"ses_d9584d7feffeqAbv0ibTk91INr","type":"text","text":"<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n已完成：proof 已写入\nDRAVON_RESULT: SUCCEEDED","time":{"start":1797082787357,"end":1797082787360}}})json",
  };
}

// Cycles through the kinds in order, so they are mixed as evenly as the count allows: four kinds
// get 25,000 lines each, while seven fill 14,285 rounds and the first five get one more. `kinds`
// must not be empty, since its size is the divisor.
std::vector<std::string> repeated(const std::vector<std::string>& kinds) {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (std::size_t i = 0; i < kLines; ++i) lines.push_back(kinds[i % kinds.size()]);
  return lines;
}

// Times both sides over the same strings in memory, so no reading or pipe cost enters. `decode`
// may be any callable whose result tests as true on success and then has a size().
template <typename Decode>
int compare(const char* name, const std::vector<std::string>& lines, Decode decode) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  // Both loops add to this sum and it is printed at the end, so the compiler cannot discard the
  // parsing as unused.
  std::size_t sink = 0;
  const double baseline = best_seconds(5, [&] {
    for (const std::string& line : lines) sink += adapter::parsed_json(line).has_value();
  });
  // Declared outside the timed function, so it adds up over the passes and a line that fails in
  // each pass is counted each time.
  std::size_t failures = 0;
  const double ours = best_seconds(5, [&] {
    for (const std::string& line : lines) {
      auto events = decode(line);
      if (events) {
        sink += events->size();
      } else {
        ++failures;
      }
    }
  });
  // Both times cover the same lines, so dividing them compares the cost per line: 0.30 s against
  // 0.25 s is 1.2, within the target.
  const double ratio = ours / baseline;
  std::printf("%s: %zu lines, %.1f MB/s; bare parse %.1f MB/s (%zu, %zu failed)\n", name,
              lines.size(), bytes / ours / 1e6, bytes / baseline / 1e6, sink, failures);
  std::printf("%s / bare parse ratio %.3f (target <= 1.50)\n", name, ratio);
  // A decoder that turns lines away early could look fast, so a good ratio counts only when no
  // line failed.
  return ratio <= 1.5 && failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  int status = 0;
  // Joining the results with |= runs the second comparison even when the first misses its target,
  // and the exit code is 1 if either does.
  status |= compare("copilot_cli::decode", repeated(copilot_lines()),
                    dravon::providers::copilot_cli::decode);
  status |=
      compare("opencode::decode", repeated(opencode_lines()), dravon::providers::opencode::decode);
  return status;
}
