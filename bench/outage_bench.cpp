// Whole claims of an agent writing numbered lines of about 1 KiB, every 50th holding a credential,
// while the platform is away or slow to take the transcript:
//   outage_bench rss [MIB [OUTAGE_SECONDS [MIB_PER_SECOND]]]      (default 64 MiB, 20 s, 2 MiB/s)
//       the peak resident set of a run whose platform answers its message batches with 503 for
//       OUTAGE_SECONDS from the first one, beside the same run with the platform there all along,
//       and the resident set once each run is over. Target: the outage adds at most 32 MiB.
//   outage_bench held [RUNS [HELD_SECONDS [EVENTS_PER_SECOND [EVENTS]]]]
//                                                       (default 5 runs, 60 s, 1000 a second,
//                                                       102400)
//       runs whose platform holds every message request that comes within HELD_SECONDS of the
//       first one open until those seconds have passed (the runner gives each up at its time-out),
//       while the agent writes a line an event. Target: every run succeeds.
// In either mode every run must deliver every line once, in order, each credential masked, then
// the answer; the batch sequences the platform took must rise by one. The control plane runs in a
// child process forked before any thread exists, so its memory is not counted.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "execution/attempt_fixture.hpp"
#include "forked_control_plane.hpp"
#include "testing/bench_timing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace dravon;
using namespace dravon::execution_loop;
using namespace dravon::execution_loop::attempt_fixture;
using bench::ForkedControlPlane;
using Clock = std::chrono::steady_clock;

const std::string kFiller(1000, 'x');
constexpr std::size_t kCredentialEvery = 50;
const std::string kAnswerText =
    "<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n完成\nDRAVON_RESULT: SUCCEEDED";

// Line n as the agent writes it, and as the platform must get it.
std::string written_line(std::size_t n) {
  return n % kCredentialEvery == 0
             ? std::to_string(n) + " token=k" + std::to_string(n) + "secret end " + kFiller
             : std::to_string(n) + " " + kFiller;
}
std::string delivered_line(std::size_t n) {
  return n % kCredentialEvery == 0 ? std::to_string(n) + " token=[已脱敏] end " + kFiller
                                   : written_line(n);
}

std::string agent_line(const std::string& text) {
  return json::Json{{"probe", "text"}, {"text", text + "\n"}}.dump() + "\n";
}

// The message route while a run's platform is away (answered 503) or holding its requests open,
// for a span from its first request.
struct Trouble {
  std::mutex mutex;
  bool hold = false;
  Clock::duration span{};
  std::optional<Clock::time_point> until;
  // Requests answered 503 or held since the last check.
  long troubled = 0;
};

ScriptedResponse answer_messages(Trouble& trouble) {
  Clock::time_point until;
  bool hold = false;
  {
    const std::lock_guard lock(trouble.mutex);
    if (trouble.span == Clock::duration{}) return ScriptedResponse::json(200, "{}");
    if (!trouble.until) trouble.until = Clock::now() + trouble.span;
    until = *trouble.until;
    hold = trouble.hold;
  }
  if (Clock::now() >= until) return ScriptedResponse::json(200, "{}");
  {
    const std::lock_guard lock(trouble.mutex);
    ++trouble.troubled;
  }
  if (!hold) return ScriptedResponse::text(503, "away");
  std::this_thread::sleep_until(until);
  return ScriptedResponse::json(200, "{}");
}

// What the platform took of the accepted batches from `first` on: "ok <lines>" when each batch
// came once (a refused one comes again under its sequence), the sequences rose by one from 1, and
// the text held the lines 1, 2, ... whole, in order and masked, then the answer; otherwise what
// was wrong. The caller adds how many requests were answered 503 or held.
std::string check_transcript(const std::vector<RecordedRequest>& batches, std::size_t first) {
  std::string text;
  std::uint64_t next = 1;
  for (std::size_t i = first; i < batches.size(); ++i) {
    const json::Json body = body_of(batches[i]);
    const std::uint64_t sequence = body.at("batchSequence").get<std::uint64_t>();
    if (sequence + 1 == next) continue;
    if (sequence != next)
      return "batch " + std::to_string(sequence) + " after " + std::to_string(next - 1);
    next = sequence + 1;
    for (const json::Json& message : body.at("messages")) {
      if (message.at("kind") == "TEXT") text += message.at("content").get<std::string>();
    }
  }
  std::size_t lines = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("<!--")) break;
    if (line != delivered_line(lines + 1)) {
      return "line " + std::to_string(lines + 1) + " came as \"" + std::string(line.substr(0, 60)) +
             "\"";
    }
    ++lines;
    at = end + 1;
  }
  if (text.compare(at, std::string::npos, kAnswerText) != 0) {
    return "after line " + std::to_string(lines) + ": \"" + text.substr(at, 60) + "\"";
  }
  return "ok " + std::to_string(lines);
}

// The control plane of the child. "503 S" and "hold S" set the trouble of the next run's message
// route ("503 0": none); "?" asks for the check of the transcript since the last "?", and the
// requests that met the trouble.
void serve(int questions, int answers) {
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  auto trouble = std::make_shared<Trouble>();
  cp.answer("POST " + kAttempt + "/messages",
            [trouble](const RecordedRequest&) { return answer_messages(*trouble); });
  bench::write_line(answers, cp.base_url());
  std::size_t checked = 0;
  for (std::string asked = bench::read_line(questions); !asked.empty();
       asked = bench::read_line(questions)) {
    if (asked == "?") {
      const auto batches = cp.requests_to("POST " + kAttempt + "/messages");
      long troubled = 0;
      {
        const std::lock_guard lock(trouble->mutex);
        troubled = std::exchange(trouble->troubled, 0);
      }
      bench::write_line(answers, check_transcript(batches, checked) + ", " +
                                     std::to_string(troubled) + " requests refused or held");
      checked = batches.size();
      continue;
    }
    const std::lock_guard lock(trouble->mutex);
    trouble->hold = asked.starts_with("hold ");
    trouble->span = std::chrono::seconds(std::stol(asked.substr(asked.find(' ') + 1)));
    trouble->until.reset();
    bench::write_line(answers, "ok");
  }
}

struct Run {
  std::string outcome;
  std::string transcript;
  long peak_kib = 0;
  long after_kib = 0;
  double seconds = 0;
};

// One claim of an agent writing `lines` numbered lines at `lines_per_second`, the message route in
// the trouble named (see serve).
Run run_through(ForkedControlPlane& cp, std::size_t lines, double lines_per_second,
                const std::string& trouble) {
  const double bytes_per_line = static_cast<double>(agent_line(written_line(1)).size());
  json::Json steps = json::Json::array();
  steps.push_back({{"numbered",
                    {{"text", agent_line("{n} " + kFiller)},
                     {"every", kCredentialEvery},
                     {"every_text", agent_line("{n} token=k{n}secret end " + kFiller)},
                     {"count", lines},
                     {"bytes_per_second", lines_per_second * bytes_per_line}}}});
  steps.push_back({{"stdout", json::Json{{"probe", "text"}, {"text", kAnswerText}}.dump() + "\n" +
                                  R"({"probe":"completed"})" + "\n"}});
  AttemptRig rig;
  rig.add_adapter(providers::adapter::ProviderKind::kClaudeCode);
  rig.install(providers::adapter::ProviderKind::kClaudeCode, steps.dump());
  control_plane::test::clear_proxy_environment();
  const auto exchange = control_plane::SecretExchange::for_endpoint(
                            cp.url(), std::string(control_plane::test::kSecret))
                            .value();
  (void)cp.ask(trouble);
  dravon::testing::reset_peak_resident();
  const auto start = Clock::now();
  Run run;
  run.outcome = describe(rig.run(exchange, cp.url()));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = dravon::testing::status_kib("VmHWM:");
  run.after_kib = dravon::testing::status_kib("VmRSS:");
  run.transcript = cp.ask("?");
  return run;
}

bool whole(const Run& run, std::size_t lines) {
  return run.outcome == "completed|完成|1" &&
         run.transcript.starts_with("ok " + std::to_string(lines) + ",");
}

void print(const std::string& name, const Run& run) {
  std::printf("  %-22s peak %7ld KiB, after the run %7ld KiB, %.1f s, %s, transcript: %s\n",
              name.c_str(), run.peak_kib, run.after_kib, run.seconds, run.outcome.c_str(),
              run.transcript.c_str());
}

int rss(ForkedControlPlane& cp, int argc, char** argv) {
  const double mib = argc > 2 ? std::atof(argv[2]) : 64;
  const int outage_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const double rate = argc > 4 ? std::atof(argv[4]) : 2;
  if (mib <= 0 || outage_seconds <= 0 || rate <= 0) return 2;
  const auto lines = static_cast<std::size_t>(mib * 1024);
  (void)run_through(cp, 1024, rate * 1024, "503 0");  // warms the process up
  const Run steady = run_through(cp, lines, rate * 1024, "503 0");
  const Run away = run_through(cp, lines, rate * 1024, "503 " + std::to_string(outage_seconds));
  std::printf("outage: %zu lines (%.0f MiB) at %.1f MiB/s, the platform away for %d s\n", lines,
              mib, rate, outage_seconds);
  print("platform there:", steady);
  print("platform away:", away);
  const long more = away.peak_kib - steady.peak_kib;
  std::printf("outage: the outage adds %ld KiB of peak resident set (target <= 32768 KiB)\n", more);
  const bool delivered = whole(steady, lines) && whole(away, lines);
  if (!delivered) std::printf("outage: a run did not deliver every line once, in order\n");
  return delivered && more <= 32768 ? 0 : 1;
}

int held(ForkedControlPlane& cp, int argc, char** argv) {
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int held_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const double events_per_second = argc > 4 ? std::atof(argv[4]) : 1000;
  const long events = argc > 5 ? std::atol(argv[5]) : 102400;
  if (runs <= 0 || held_seconds <= 0 || events_per_second <= 0 || events <= 0) return 2;
  const auto lines = static_cast<std::size_t>(events);
  std::printf("held: %zu lines at %.0f a second, message requests held for %d s\n", lines,
              events_per_second, held_seconds);
  int succeeded = 0;
  for (int i = 1; i <= runs; ++i) {
    const Run run =
        run_through(cp, lines, events_per_second, "hold " + std::to_string(held_seconds));
    print("run " + std::to_string(i) + ":", run);
    std::fflush(stdout);
    if (whole(run, lines)) ++succeeded;
  }
  std::printf("held: %d of %d runs succeeded with every line delivered (target: all)\n", succeeded,
              runs);
  return succeeded == runs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "rss" && mode != "held") {
    std::fprintf(stderr,
                 "usage: outage_bench rss [MIB [OUTAGE_SECONDS [MIB_PER_SECOND]]]\n"
                 "       outage_bench held [RUNS [HELD_SECONDS [EVENTS_PER_SECOND [EVENTS]]]]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ForkedControlPlane cp(serve);
  const int code = mode == "rss" ? rss(cp, argc, argv) : held(cp, argc, argv);
  if (code == 2) std::fprintf(stderr, "outage_bench: every figure must be above 0\n");
  return code;
}
