// The event pump's costs, each reported with its target:
//   pump_bench text-events  about 100000 one-character text events (paced below the parser's
//                           event window): runner CPU per event through the whole claim loop
//                           against polling the same run with the adapter alone (target: at most
//                           1.5 times), and message requests (target: at most elapsed / 400 ms
//                           + 3)
//   pump_bench idle         the pump of an agent that says nothing: CPU in five windows of 10 s,
//                           each with two status checks and a lease renewal (target: at most
//                           0.2 % of one core in the middle window)
//   pump_bench rss          100 MiB of agent output through the pump: peak resident set against
//                           a run of 10 MiB at the same rate (target: less than 4 MiB more)
//   pump_bench writes       an agent writing 8 MiB of lines as fast as it can: the time its
//                           writes take through the whole claim loop against the time they take
//                           into a process that only parses each line as JSON, medians of five
//                           runs each (target: at most 3 times)
// The control plane runs in a child process forked before any thread exists, so its work and
// memory are not counted. Each mode reports its figures and exits 1 when a target is missed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "execution/attempt_fixture.hpp"
#include "forked_control_plane.hpp"
#include "providers/launch_fixture.hpp"
#include "testing/bench_timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravon;
using namespace dravon::execution_loop;
using namespace dravon::execution_loop::attempt_fixture;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using bench::ForkedControlPlane;

// The routing control plane of the child: answers every run's claim the same way and, asked,
// says how many message batches it received since it was last asked.
void serve_claims(int questions, int answers) {
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  bench::write_line(answers, cp.base_url());
  std::size_t counted = 0;
  while (!bench::read_line(questions).empty()) {
    const std::size_t all = cp.requests_to("POST " + kAttempt + "/messages").size();
    bench::write_line(answers, std::to_string(all - counted));
    counted = all;
  }
}

std::size_t message_requests_since_last_asked(ForkedControlPlane& cp) {
  return std::stoul(cp.ask("?"));
}

const std::string kTextLine = R"({"probe":"text","text":"x"})"
                              "\n";
const std::string kAnswer =
    R"({"probe":"text","text":"<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n完成\nDRAVON_RESULT: SUCCEEDED"})"
    "\n"
    R"({"probe":"completed"})"
    "\n";
// 6000 events a second stay clear of the parser's 10000 a second, even after a stall.
constexpr double kEventsPerSecond = 6000;
constexpr double kEvents = 100000;

std::string streaming_agent(const std::string& line, double bytes_per_second, double seconds,
                            bool steady = false) {
  json::Json steps = json::Json::array();
  steps.push_back({{"stream", line},
                   {"bytes_per_second", bytes_per_second},
                   {"seconds", seconds},
                   {"steady", steady}});
  steps.push_back({{"stdout", kAnswer}});
  return steps.dump();
}

struct Run {
  double cpu = 0;
  double elapsed = 0;
  std::string outcome;
};

Run through_pump(ForkedControlPlane& cp, const std::string& agent_steps) {
  AttemptRig rig;
  rig.add_adapter(providers::adapter::ProviderKind::kClaudeCode);
  rig.install(providers::adapter::ProviderKind::kClaudeCode, agent_steps);
  control_plane::test::clear_proxy_environment();
  const auto exchange = control_plane::SecretExchange::for_endpoint(
                            cp.url(), std::string(control_plane::test::kSecret))
                            .value();
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  const auto result = rig.run(exchange, cp.url());
  return Run{cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count(),
             describe(result)};
}

// The same agent polled by its adapter alone, as often as the pump polls it.
Run polled_alone(const std::string& agent_steps, std::size_t& events) {
  AttemptRig rig;
  rig.add_adapter(providers::adapter::ProviderKind::kClaudeCode);
  const fs::path agent = rig.install(providers::adapter::ProviderKind::kClaudeCode, agent_steps);
  const fs::path workspace = rig.workspaces_root() / "ws";
  fs::create_directory(workspace);
  const auto& adapter = *rig.adapters().front();
  auto request = providers::adapter::StartRequest::create(
      std::string(kAttemptId), "整理一下",
      *providers::adapter::ProviderConfig::create("m", std::nullopt),
      adapter.detect(rig.detection()),
      providers::adapter::launch_fixture::workspace(rig.workspaces_root(), workspace, kAttemptId));
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  auto run = adapter.start(std::move(*request));
  if (!run) std::abort();
  events = 0;
  while (!(*run)->terminal_emitted) {
    auto polled = adapter.poll(**run);
    if (!polled) std::abort();
    events += polled->size();
    std::this_thread::sleep_for(kPassSleep);
  }
  return Run{cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count(),
             "polled"};
}

int text_events(ForkedControlPlane& cp) {
  const double seconds = kEvents / kEventsPerSecond;
  const std::string agent =
      streaming_agent(kTextLine, kEventsPerSecond * static_cast<double>(kTextLine.size()), seconds);
  std::size_t events = 0;
  const Run alone = polled_alone(agent, events);
  (void)message_requests_since_last_asked(cp);
  const Run pumped = through_pump(cp, agent);
  const std::size_t requests = message_requests_since_last_asked(cp);
  // What a claim costs besides its events: the start, its requests and the terminal report.
  const Run fixed = through_pump(cp, streaming_agent(kTextLine, 1000, 0.01));
  std::printf("text-events: a claim of one event costs %.3f s of CPU\n", fixed.cpu);
  const double ratio = pumped.cpu / alone.cpu;
  const double allowed_requests = pumped.elapsed / 0.4 + 3;
  std::printf(
      "text-events: %zu events; CPU polled alone %.3f s (%.2f us/event), through the pump %.3f s "
      "(%.2f us/event), ratio %.2f (target <= 1.5); %zu message requests in %.1f s (target <= "
      "%.0f); %s\n",
      events, alone.cpu, alone.cpu / static_cast<double>(events) * 1e6, pumped.cpu,
      pumped.cpu / static_cast<double>(events) * 1e6, ratio, requests, pumped.elapsed,
      allowed_requests, pumped.outcome.c_str());
  return ratio <= 1.5 && static_cast<double>(requests) <= allowed_requests &&
                 pumped.outcome.starts_with("completed|完成|1")
             ? 0
             : 1;
}

int idle(ForkedControlPlane& cp) {
  json::Json steps = json::Json::array();
  steps.push_back({{"stdout", kTextLine}});
  steps.push_back({{"sleep_ms", 120000}});
  AttemptRig rig;
  rig.add_adapter(providers::adapter::ProviderKind::kClaudeCode);
  rig.install(providers::adapter::ProviderKind::kClaudeCode, steps.dump());
  control_plane::test::clear_proxy_environment();
  const auto exchange = control_plane::SecretExchange::for_endpoint(
                            cp.url(), std::string(control_plane::test::kSecret))
                            .value();
  std::string outcome;
  std::thread runner([&] { outcome = describe(rig.run(exchange, cp.url())); });
  // Past the start and the first batch, the pump only idles. Each window holds two status checks
  // and a lease renewal.
  std::this_thread::sleep_for(3s);
  const std::vector<dravon::testing::IdleWindow> windows =
      dravon::testing::idle_windows(cpu_seconds, 150ms, 10s, 5);
  rig.stop = true;
  runner.join();
  // This process's time holds the reference's own, which is taken out.
  std::vector<double> shares;
  std::vector<double> references;
  double dearest = 0;
  std::printf("idle windows of 10 s, pump / reference (%% of one core):");
  for (const auto& w : windows) {
    shares.push_back((w.program_cpu - w.reference_cpu) / w.seconds);
    references.push_back(w.reference_cpu / w.seconds);
    dearest = std::max(dearest, w.reference_dearest_wake);
    std::printf(" %.4f / %.4f", shares.back() * 100, references.back() * 100);
  }
  const double share = dravon::testing::median(shares);
  std::printf("\nidle: %.4f %% of one core in the middle window (target <= 0.2 %%); %s\n",
              share * 100, outcome.c_str());
  std::printf(
      "  reference: a thread that only sleeps 150 ms at a time costs %.4f %% here, up to %.3f ms "
      "for one wake\n",
      dravon::testing::median(references) * 100, dearest * 1e3);
  return share <= 0.002 ? 0 : 1;
}

int rss(ForkedControlPlane& cp) {
  // Lines of 16000 characters at about 4 MB/s from an agent that never writes ahead. The peak of
  // a run is set by what one pass reads at once, so the growth is measured against a run of the
  // same rate.
  const std::string line = R"({"probe":"text","text":")" + std::string(16000, 'x') + "\"}\n";
  const double rate = 4e6;
  const auto peak_of = [&](double mib) {
    dravon::testing::reset_peak_resident();
    const Run run = through_pump(cp, streaming_agent(line, rate, mib * (1 << 20) / rate, true));
    const long peak = dravon::testing::status_kib("VmHWM:");
    std::printf("  %.0f MiB of output: peak %ld KiB, %s\n", mib, peak, run.outcome.c_str());
    return peak;
  };
  (void)peak_of(1);  // warms the process up
  const long one = peak_of(1);
  const long ten = peak_of(10);
  const long hundred = peak_of(100);
  std::printf(
      "rss: 100 MiB of output add %ld KiB of peak resident set to a run of 10 MiB (target < 4096 "
      "KiB), %ld KiB to a run of 1 MiB\n",
      hundred - ten, hundred - one);
  return hundred - ten < 4096 ? 0 : 1;
}

// The seconds an agent's timed writes took, as it reported them.
double reported_seconds(const fs::path& report) {
  std::ifstream file(report);
  double seconds = -1;
  file >> seconds;
  return seconds;
}

// The agent's writes into a pipe whose reader, a process of its own, parses each line as JSON.
double writes_into_a_parser(const std::string& scenario, const fs::path& report) {
  dravon::testing::FakeAgentDir agents;
  const fs::path agent = agents.install("claude", scenario);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::abort();
  const pid_t parser = ::fork();
  if (parser == 0) {
    ::close(pipe_ends[1]);
    std::string pending;
    std::size_t parsed = 0;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        if (json::parse(std::string_view(pending).substr(start, end - start))) ++parsed;
        start = end + 1;
      }
      pending.erase(0, start);
    }
    std::_Exit(parsed > 0 ? 0 : 1);
  }
  ::close(pipe_ends[0]);
  ChildCommand command;
  command.program = agent.native();
  command.stdout_mode = Stdio::kGiven;
  command.given_stdout = pipe_ends[1];
  auto child = ChildProcess::spawn(command);
  ::close(pipe_ends[1]);
  if (!child || !child->wait()) std::abort();
  int status = 0;
  ::waitpid(parser, &status, 0);
  return reported_seconds(report);
}

int writes(ForkedControlPlane& cp) {
  const dravon::test::TempDir reports;
  const std::string line =
      json::Json{{"probe", "text"}, {"text", std::string(1000, 'x')}}.dump() + "\n";
  const auto agent_steps = [&](const fs::path& report) {
    json::Json steps = json::Json::array();
    steps.push_back(
        {{"timed_lines", {{"text", line}, {"bytes", 8 << 20}, {"report", report.string()}}}});
    steps.push_back({{"stdout", kAnswer}});
    return steps.dump();
  };
  // A run of each is short enough for one busy moment to double it: each side runs five times
  // and their medians are compared. The parsing processes first: they are forked before the
  // runner's threads exist.
  constexpr int kRounds = 5;
  std::vector<double> parses;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path alone = reports.path() / ("alone-" + std::to_string(round));
    parses.push_back(writes_into_a_parser(R"({"steps":)" + agent_steps(alone) + "}", alone));
  }
  std::vector<double> pumps;
  Run run;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path pumped = reports.path() / ("pumped-" + std::to_string(round));
    run = through_pump(cp, agent_steps(pumped));
    if (!run.outcome.starts_with("completed|完成|1")) break;
    pumps.push_back(reported_seconds(pumped));
  }
  const double parsed = dravon::testing::median(parses);
  const double through = pumps.empty() ? 0 : dravon::testing::median(pumps);
  const double ratio = through / parsed;
  std::printf(
      "writes: an agent writing 8 MiB of lines of %zu bytes spends %.3f s in its writes through "
      "the claim loop, %.3f s into a process that parses each line (medians of %d runs); ratio "
      "%.2f (target <= 3); the last claim done in %.2f s, %s\n",
      line.size(), through, parsed, kRounds, ratio, run.elapsed, run.outcome.c_str());
  return parsed > 0 && through > 0 && ratio <= 3 && run.outcome.starts_with("completed|完成|1") ? 0
                                                                                                : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "text-events" && mode != "idle" && mode != "rss" && mode != "writes") {
    std::fprintf(stderr, "usage: pump_bench text-events|idle|rss|writes\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ForkedControlPlane cp(serve_claims);
  if (mode == "text-events") return text_events(cp);
  if (mode == "idle") return idle(cp);
  if (mode == "writes") return writes(cp);
  return rss(cp);
}
