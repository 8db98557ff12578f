// Agent launch and the permission bridge, against baselines measured in the same run:
//   launch_bench spawn    median time from spawn_provider to the agent's first output chunk,
//                         against a bare ChildProcess spawn of the same program reading its
//                         first line (target: at most 3 times)
//   launch_bench bridge   round trip of one permission prompt while the run polls every 5 ms
//                         (target: p95 at most 20 ms)
//   launch_bench idle     processor time of 20 idle bridges over 2 seconds (reported only)
// Each reports its figures and exits 1 when the target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "providers/permission_bridge.hpp"
#include "providers/running_provider.hpp"
#include "providers/trust.hpp"
#include "testing/fake_agent.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace adapter = dravon::providers::adapter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. The index is cut down to a whole
// number: the median of 30 values is 0.5 * 29 = 14.5, so element 14, the lower of the middle two.
// The list must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

// Stands in for detection and workspace preparation by filling in what they would report. The
// agent file and the workspace directory must both exist before the call, because the digest and
// the inode are read from them here.
adapter::SpawnRequest spawn_request(const dravon::testing::FakeAgentDir& agents,
                                    const fs::path& agent, const fs::path& workspace_dir) {
  adapter::SpawnRequest r;
  dravon::UniqueFd fd(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
  r.detection.executable = agent.filename().string();
  r.detection.kind = adapter::ProviderKind::kGemini;
  r.detection.path = agent;
  r.detection.search_directory = agents.root();
  r.detection.trusted_root = agents.root();
  // Dereferenced unchecked, so the agent file has to be readable.
  r.detection.snapshot_digest = *adapter::stream_digest(fd.get());
  r.detection.version = "1.0";
  r.detection.available = true;
  auto& w = r.workspace;
  // Both paths can be the same only because the caller passes a directory that is already
  // canonical.
  w.path = w.canonical_path = workspace_dir;
  w.sandbox_root = workspace_dir.parent_path();
  w.attempt_id = "exec-1";
  w.fencing_token = w.lease_fencing_token = 1;
  struct stat st {};
  ::lstat(workspace_dir.c_str(), &st);
  // Device and inode identify this very directory; one recreated under the same path could have
  // other numbers.
  w.device_id = static_cast<std::int64_t>(st.st_dev);
  w.inode = static_cast<std::uint64_t>(st.st_ino);
  w.traceparent = "00-bench-01";
  r.execution_id = "exec-1";
  r.time_limit = 30s;
  return r;
}

// Each pass times one launch through spawn_provider and then one bare launch, so a machine that
// slows down during the benchmark affects both lists.
int bench_spawn() {
  dravon::testing::FakeAgentDir agents;
  dravon::test::TempDir scratch;
  // Canonicalised before "ws" is appended, because fs::canonical fails on a path that does not
  // exist yet.
  const fs::path workspace_dir = fs::canonical(scratch.path()) / "ws";
  fs::create_directory(workspace_dir);
  const fs::path agent =
      agents.install("gemini", R"({"steps":[{"stdout":"{\"type\":\"done\"}\n"}]})");
  // The decoder ignores its text and reports completion, so no real agent's decoding is part of
  // this profile.
  const adapter::LaunchProfile profile{
      adapter::ProviderKind::kGemini, "gemini", "GOOGLE_GEMINI_BASE_URL",
      adapter::ParseMode::kJsonLines, [](std::string_view) {
        return std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>(
            std::vector<adapter::ProviderEvent>{adapter::Completed{}});
      }};
  constexpr int kRuns = 30;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    // The clock starts before spawn_request is evaluated, so opening and hashing the agent count
    // towards our side.
    const auto start = Clock::now();
    auto run = adapter::spawn_provider(profile, spawn_request(agents, agent, workspace_dir));
    if (!run) {
      std::fprintf(stderr, "spawn failed: %s\n", run.error().text().c_str());
      return 1;
    }
    // Waits at most ten seconds; a timeout or a first message that is not an output chunk ends the
    // benchmark with exit code 1.
    auto first = (*run)->stdout_messages->recv_until(Clock::now() + 10s);
    if (!first || first->kind != adapter::StreamMessage::Kind::kChunk) return 1;
    ours.push_back(millis(Clock::now() - start));

    const auto bare_start = Clock::now();
    dravon::ChildCommand command;
    command.program = agent.string();
    command.stdout_mode = dravon::Stdio::kPipe;
    command.stdin_mode = dravon::Stdio::kNull;
    auto child = dravon::ChildProcess::spawn(command);
    if (!child) return 1;
    dravon::UniqueFd out = child->take_stdout();
    char byte = 0;
    // Reads single bytes up to the line feed, and also stops at end of file or on an error.
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') {
    }
    // Recorded before wait(), so the child's exit is not timed. `run` is likewise destroyed only
    // at the end of the pass, outside both measurements.
    bare.push_back(millis(Clock::now() - bare_start));
    (void)child->wait();
  }
  const double ratio = percentile(ours, 0.5) / percentile(bare, 0.5);
  std::printf("spawn to first output: median %.2f ms, bare child %.2f ms\n", percentile(ours, 0.5),
              percentile(bare, 0.5));
  std::printf("spawn_provider / bare spawn ratio %.3f (target <= 3.00)\n", ratio);
  return ratio <= 3.0 ? 0 : 1;
}

// A client thread plays the agent asking for permission while this thread plays the run, polling
// the bridge and approving whatever it finds.
int bench_bridge() {
  dravon::sandbox::PreparedWorkspace workspace;
  auto bridge = adapter::PermissionBridgeRuntime::start(workspace, "exec-1");
  if (!bridge) return 1;
  const auto server = bridge->server();
  const int port = std::stoi(server.address.substr(server.address.rfind(':') + 1));
  // One compact JSON object ended by a line feed, carrying the bridge's token; every trip sends
  // the same bytes.
  const std::string line =
      dravon::json::dump_compact(
          dravon::json::Json{{"arguments", {{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}},
                             {"token", server.token}}) +
      "\n";
  std::atomic<bool> done{false};
  // Touched by the client thread alone until join(), so it needs no lock; `done` is atomic because
  // both threads use it meanwhile.
  std::vector<double> trips;
  std::thread client([&] {
    for (int i = 0; i < 200; ++i) {
      dravon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
      // The socket exists already, so a trip covers connecting, sending and waiting for the
      // answer.
      const auto start = Clock::now();
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) break;
      (void)dravon::write_all(fd.get(), line);
      char buffer[64];
      // The trip ends when the bridge closes the connection, not at the first byte of its answer.
      while (::read(fd.get(), buffer, sizeof buffer) > 0) {
      }
      trips.push_back(millis(Clock::now() - start));
    }
    // Also reached when a connect fails and breaks the loop; otherwise the polling below would
    // never stop.
    done = true;
  });
  while (!done) {
    auto requests = bridge->take_requests();
    if (requests) {
      for (const auto& event : *requests) {
        (void)bridge->answer(*std::get<adapter::Approval>(event).request_id, true);
      }
    }
    // A prompt arriving just after a poll waits out this sleep, so up to about 5 ms of a trip is
    // polling delay.
    std::this_thread::sleep_for(5ms);
  }
  client.join();
  // With 200 trips this is element 189 (0.95 * 199 = 189.05), so the ten slowest do not count.
  const double p95 = percentile(trips, 0.95);
  std::printf("bridge round trip: median %.2f ms, p95 %.2f ms (target <= 20)\n",
              percentile(trips, 0.5), p95);
  return p95 <= 20.0 ? 0 : 1;
}

int bench_idle() {
  dravon::sandbox::PreparedWorkspace workspace;
  // Keeps the bridges alive through the measurement; a bridge left in the loop's local variable
  // would be gone after its pass.
  std::vector<adapter::PermissionBridgeRuntime> bridges;
  for (int i = 0; i < 20; ++i) {
    auto bridge = adapter::PermissionBridgeRuntime::start(workspace, "exec-" + std::to_string(i));
    if (!bridge) return 1;
    bridges.push_back(std::move(*bridge));
  }
  // User plus system time of the whole process, all threads included, in milliseconds: 1 s and
  // 250000 us give 1250.
  const auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  };
  // Read once all bridges are up, so starting them is not counted.
  const double before = cpu();
  const auto start = Clock::now();
  std::this_thread::sleep_for(2s);
  const double used = cpu() - before;
  // Measured because a sleep may overrun; 40 ms used in 2000 ms is reported as 2.00%.
  const double wall = millis(Clock::now() - start);
  std::printf("20 idle bridges: %.1f ms of processor time in %.0f ms (%.2f%% of one core)\n", used,
              wall, 100.0 * used / wall);
  return 0;
}

}  // namespace

// A missing or unknown mode exits with 2, distinct from the 1 of a missed target or a failed run.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn") return bench_spawn();
  if (mode == "bridge") return bench_bridge();
  if (mode == "idle") return bench_idle();
  std::fprintf(stderr, "usage: %s spawn | bridge | idle\n", argv[0]);
  return 2;
}
