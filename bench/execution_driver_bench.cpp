// The execution driver's resident costs, each reported with its target:
//   execution_driver_bench spool-persist [dir]  UsageSpool::persist of 400 facts against a plain
//                                               write + fsync of the same bytes to new files of
//                                               the same directory (target: at most 2.5 times)
//   execution_driver_bench keepalive-idle       100 lease keep-alive threads between renewals:
//                                               CPU time over a 5 s window (target: at most 0.01
//                                               of one core)
// Each reports its figures and exits 1 when the target is missed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_plane/client.hpp"
#include "control_plane/exchange.hpp"
#include "execution/lease_keepalive.hpp"
#include "execution/usage_spool.hpp"
#include "testing/http_test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace cp = dravon::control_plane;
namespace loop = dravon::execution_loop;
using Clock = std::chrono::steady_clock;
using dravon::testing::HttpTestServer;
using dravon::testing::ScriptedResponse;

// Runs one of two measurements, picked by the first argument, and turns its ratio into the exit
// code. The spool mode writes the same number of facts through UsageSpool and through bare system
// calls, takes the fastest of three runs of each and removes its directory afterwards. The
// keep-alive mode starts a loopback server and a client, parks its threads in keep_lease_alive,
// and compares the processor time of the whole process with the wall time of a quiet window.
constexpr int kFacts = 400;

// Hands the run's number to the work, so that each run can use names of its own. The starting
// value is above any real duration, so the first run replaces it.
double best_seconds(int runs, const std::function<void(int)>& work) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    work(run);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// The run and the index go into the event id, so no two timed facts of a run set share one: run 1,
// index 5 gives event-1-5. The other values stay fixed, which keeps the facts nearly equal in
// size.
cp::UsageReport fact(int run, int i) {
  return cp::UsageReport{"event-" + std::to_string(run) + "-" + std::to_string(i),
                         "model-m",
                         1200,
                         300,
                         40,
                         5,
                         900,
                         1765500000};
}

int spool_persist(const fs::path& parent) {
  std::string pattern = (parent / "spool-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the string holds the
  // real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const auto spool = dravon::usage_spool::UsageSpool::create(root, "tenant", "runner");
  // Creates the directory before timing starts.
  if (!spool.persist("a", 1, "P", fact(99, 0))) return 1;

  const double persisted = best_seconds(3, [&](int run) {
    for (int i = 0; i < kFacts; ++i) {
      if (!spool.persist("attempt-1", 7, "CLAUDE_CODE", fact(run, i))) std::abort();
    }
  });
  const double plain = best_seconds(3, [&](int run) {
    for (int i = 0; i < kFacts; ++i) {
      // The text is built inside the timed loop, so that the plain side pays for formatting as
      // well and the ratio shows what the spool adds beyond it.
      const std::string bytes =
          dravon::usage_spool::fact_text("attempt-1", 7, "CLAUDE_CODE", fact(run, i));
      // Run and index make each name new, as in plain-1-5.json, so every write creates a file
      // instead of truncating an earlier one.
      const fs::path file =
          spool.directory() / ("plain-" + std::to_string(run) + "-" + std::to_string(i) + ".json");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
          ::fsync(fd) != 0) {
        std::abort();
      }
      ::close(fd);
    }
  });
  // The error_code overload reports a failed removal without throwing, so cleanup cannot change
  // the result.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const double ratio = persisted / plain;
  std::printf(
      "spool persist: %.1f us per fact, plain write+fsync %.1f us, ratio %.3f (target <= 2.50)\n",
      persisted / kFacts * 1e6, plain / kFacts * 1e6, ratio);
  return ratio <= 2.5 ? 0 : 1;
}

// User plus system time of the whole process, all its threads together. In the keep-alive mode
// this takes in the measuring thread and whatever the loopback server spends in this process.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int keepalive_idle() {
  constexpr int kThreads = 100;
  constexpr auto kWindow = std::chrono::seconds(5);
  // Keeps proxy settings of the caller's shell from affecting the loopback requests. It comes
  // before the server and the threads start, because changing the environment while another thread
  // reads it is a race.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  HttpTestServer server;
  server.set_handler([](const auto&) { return ScriptedResponse::json(200, "{}"); });
  auto exchange = cp::SecretExchange::for_endpoint(server.base_url(), "bench-secret");
  if (!exchange) return 1;
  const cp::ControlPlaneClient client(*exchange, "tenant", "runner");
  std::atomic<bool> runner_stop{false};
  std::vector<std::unique_ptr<loop::AttemptStop>> local_stops;
  std::vector<std::unique_ptr<loop::LeaseKeepaliveState>> states;
  std::vector<std::jthread> threads;
  // The renewal interval is longer than the window, so every thread stays between renewals.
  const loop::KeepaliveTiming timing{};
  for (int i = 0; i < kThreads; ++i) {
    local_stops.push_back(std::make_unique<loop::AttemptStop>());
    states.push_back(std::make_unique<loop::LeaseKeepaliveState>());
    threads.emplace_back([&, i] {
      loop::keep_lease_alive(client, "attempt-" + std::to_string(i), 7, *local_stops[i],
                             runner_stop, *states[i], timing);
    });
  }
  // Gives the threads time to start and reach their wait, so that their start-up stays out of the
  // window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  // Every stop is set before any thread is joined, so they all wind down together. clear() then
  // joins them one by one; the thread function takes no stop token, so the jthread's own stop
  // request would not end it. The join must finish while the client, stops, states and timing
  // still exist.
  for (auto& stop : local_stops) stop->set();
  threads.clear();
  // With the 5 s window, the target of 0.01 allows about 0.05 s of processor time for all the
  // threads together.
  const double share = cpu / wall;
  std::printf(
      "keep-alive idle: %d threads, %.4f s CPU over %.2f s, %.5f of one core, %zu "
      "renewals (target <= 0.01)\n",
      kThreads, cpu, wall, share, server.requests().size());
  return share <= 0.01 ? 0 : 1;
}

}  // namespace

// Without a directory argument the spool is made under the current one, so the file system found
// there is the one measured.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spool-persist")
    return spool_persist(argc > 2 ? fs::path(argv[2]) : fs::current_path());
  if (mode == "keepalive-idle") return keepalive_idle();
  std::fprintf(stderr, "usage: execution_driver_bench spool-persist [dir] | keepalive-idle\n");
  return 2;
}
