// The peak resident set of a run whose platform is away for a while, beside the same run with the
// platform there all along:
//   outage_bench [MIB [OUTAGE_SECONDS [MIB_PER_SECOND]]]   (default 64 MiB, 20 s, 2 MiB/s)
// A fake agent writes MIB of text lines of 1 KiB at MIB_PER_SECOND through the whole claim loop;
// in the second run the platform answers every message batch with 503 for OUTAGE_SECONDS from the
// first one. Printed for each run: its outcome, the peak resident set, the resident set once the
// run is over, and the lines the platform took (each batch once), which must be all of them, in
// order. Target: the run through the outage peaks at most 32 MiB above the other. The control
// plane runs in a child process forked before any thread exists, so its memory is not counted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "execution/attempt_fixture.hpp"
#include "testing/bench_timing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace dravon;
using namespace dravon::execution_loop;
using namespace dravon::execution_loop::attempt_fixture;
using Clock = std::chrono::steady_clock;

const std::string kUnit(1000, 'x');
const std::string kAnswer =
    R"({"probe":"text","text":"<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n完成\nDRAVON_RESULT: SUCCEEDED"})"
    "\n"
    R"({"probe":"completed"})"
    "\n";

// The routing control plane in a child. Asked through the pipe with the outage's seconds (a
// line), it answers the message batches of the next run with 503 for that long from the first
// one; asked with "?", it says how many whole lines of text the platform took since it was last
// asked, each batch once, or -1 when they were not whole lines in order.
class ForkedControlPlane {
 public:
  ForkedControlPlane() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(to_child[0], from_child[1]);
      std::_Exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    url_ = read_line(from_child_);
  }
  ~ForkedControlPlane() {
    ::close(to_child_);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] const std::string& url() const { return url_; }

  void outage_of(int seconds) {
    const std::string line = std::to_string(seconds) + "\n";
    if (::write(to_child_, line.data(), line.size()) < 0) std::abort();
    (void)read_line(from_child_);
  }
  long lines_taken() {
    if (::write(to_child_, "?\n", 2) != 2) std::abort();
    return std::stol(read_line(from_child_));
  }

 private:
  struct Outage {
    std::mutex mutex;
    Clock::duration length{};
    std::optional<Clock::time_point> until;
  };

  static void serve(int requests, int answers) {
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    auto outage = std::make_shared<Outage>();
    cp.answer("POST " + kAttempt + "/messages", [outage](const RecordedRequest&) {
      const std::lock_guard lock(outage->mutex);
      if (outage->length == Clock::duration{}) return ScriptedResponse::json(200, "{}");
      if (!outage->until) outage->until = Clock::now() + outage->length;
      if (Clock::now() < *outage->until) return ScriptedResponse::text(503, "away");
      return ScriptedResponse::json(200, "{}");
    });
    const std::string url = cp.base_url() + "\n";
    if (::write(answers, url.data(), url.size()) < 0) std::_Exit(1);
    std::size_t counted = 0;
    while (true) {
      const std::string asked = read_line(requests);
      if (asked.empty()) return;
      std::string reply = "ok\n";
      if (asked == "?") {
        const auto batches = cp.requests_to("POST " + kAttempt + "/messages");
        reply = std::to_string(whole_lines(batches, counted)) + "\n";
        counted = batches.size();
      } else {
        const std::lock_guard lock(outage->mutex);
        outage->length = std::chrono::seconds(std::stol(asked));
        outage->until.reset();
      }
      if (::write(answers, reply.data(), reply.size()) < 0) std::_Exit(1);
    }
  }

  // The lines of text in the accepted batches from `first` on: each sequence once, rising by one.
  static long whole_lines(const std::vector<RecordedRequest>& batches, std::size_t first) {
    std::string text;
    std::uint64_t next = 0;
    for (std::size_t i = first; i < batches.size(); ++i) {
      const json::Json body = body_of(batches[i]);
      const std::uint64_t sequence = body.at("batchSequence").get<std::uint64_t>();
      if (next != 0 && sequence + 1 == next) continue;  // the same batch again
      if (sequence != (next == 0 ? 1 : next)) return -1;
      next = sequence + 1;
      for (const json::Json& message : body.at("messages")) {
        if (message.at("kind") == "TEXT") text += message.at("content").get<std::string>();
      }
    }
    long lines = 0;
    std::size_t at = 0;
    while (text.compare(at, kUnit.size(), kUnit) == 0) {
      ++lines;
      at += kUnit.size();
    }
    // What follows the lines is the answer's text.
    return text.compare(at, 4, "<!--") == 0 ? lines : -1;
  }

  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string url_;
};

struct Run {
  std::string outcome;
  long peak_kib = 0;
  long after_kib = 0;
  long lines = 0;
  double seconds = 0;
};

Run run_through(ForkedControlPlane& cp, double mib, double mib_per_second, int outage_seconds) {
  const std::string line = R"({"probe":"text","text":")" + kUnit + "\"}\n";
  json::Json steps = json::Json::array();
  steps.push_back({{"stream", line},
                   {"bytes_per_second", mib_per_second * (1 << 20)},
                   {"seconds", mib / mib_per_second}});
  steps.push_back({{"stdout", kAnswer}});
  AttemptRig rig;
  rig.add_adapter(providers::adapter::ProviderKind::kClaudeCode);
  rig.install(providers::adapter::ProviderKind::kClaudeCode, steps.dump());
  control_plane::test::clear_proxy_environment();
  const auto exchange = control_plane::SecretExchange::for_endpoint(
                            cp.url(), std::string(control_plane::test::kSecret))
                            .value();
  cp.outage_of(outage_seconds);
  dravon::testing::reset_peak_resident();
  const auto start = Clock::now();
  Run run;
  run.outcome = describe(rig.run(exchange, cp.url()));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = dravon::testing::status_kib("VmHWM:");
  run.after_kib = dravon::testing::status_kib("VmRSS:");
  run.lines = cp.lines_taken();
  return run;
}

void print(const char* name, const Run& run) {
  std::printf("  %-22s peak %7ld KiB, after the run %7ld KiB, %ld lines taken, %.1f s, %s\n", name,
              run.peak_kib, run.after_kib, run.lines, run.seconds, run.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 64;
  const int outage_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const double rate = argc > 3 ? std::atof(argv[3]) : 2;
  if (mib <= 0 || outage_seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: outage_bench [MIB [OUTAGE_SECONDS [MIB_PER_SECOND]]]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ForkedControlPlane cp;
  (void)run_through(cp, 1, rate, 0);  // warms the process up
  const Run steady = run_through(cp, mib, rate, 0);
  const Run away = run_through(cp, mib, rate, outage_seconds);
  std::printf("outage: %.0f MiB of 1 KiB lines at %.1f MiB/s, the platform away for %d s\n", mib,
              rate, outage_seconds);
  print("platform there:", steady);
  print("platform away:", away);
  const long more = away.peak_kib - steady.peak_kib;
  std::printf("outage: the outage adds %ld KiB of peak resident set (target <= 32768 KiB)\n", more);
  // The agent writes for a time at its pace, so the two runs may differ by a line or two.
  const bool whole = steady.lines > 0 && away.lines > 0 &&
                     std::labs(away.lines - steady.lines) <= steady.lines / 100 + 2 &&
                     away.outcome == steady.outcome && away.outcome.starts_with("completed|");
  if (!whole) std::printf("outage: the runs did not deliver the same whole transcript\n");
  return whole && more <= 32768 ? 0 : 1;
}
