// What the account and group databases cost an idle worker, run by bench/account_databases.sh in a
// mount namespace where they hold many accounts:
//   account_databases_bench <dravon> <scratch dir> [seconds]
//     two idle `daemon foreground` side by side, each with its own loopback platform that answers
//     every claim at once: one whose folders were made under umask 002 (0775, the group the
//     account's own, so that every judgement before a claim asks who holds that group), one under
//     umask 022 (0755). Over the window: each worker's own CPU share of a core and the median time
//     between its claims (a cycle is 2 s of waiting and the cycle's own work).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "device_file.hpp"
#include "testing/bench_timing.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon;
using Route = dravon::testing::FakePlatform::Route;

double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
  return dravon::testing::cpu_clock_seconds(clock);
}

// One worker: its platform, its folders with `mode`, and the process once started.
struct Worker {
  mode_t mode = 0;
  dravon::testing::FakePlatform platform;
  std::optional<ChildProcess> process;
  double cpu_before = 0;
  std::chrono::steady_clock::time_point from;
};

bool start(Worker& worker, const std::string& exe, const fs::path& scratch,
           const fs::path& agents) {
  const fs::path home = scratch / "home";
  const fs::path config = home / ".config/dravon";
  const fs::path workspaces = home / ".dravon/workspaces";
  for (const fs::path& folder :
       {scratch, home, home / ".config", config, home / ".dravon", workspaces}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), worker.mode);
  }
  bench::write_device_file(config / "device.json", worker.platform.base_url());
  ::chmod((config / "device.json").c_str(), 0600);
  ChildCommand command;
  command.program = exe;
  command.arguments = {"daemon", "foreground"};
  command.environment = {"HOME=" + home.string(), "PATH=" + agents.string() + ":/usr/bin:/bin",
                         "SHELL=/bin/sh"};
  command.stdout_mode = Stdio::kNull;
  command.stderr_mode = Stdio::kNull;
  auto spawned = ChildProcess::spawn(command);
  if (!spawned) return false;
  worker.process = std::move(*spawned);
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: account_databases_bench <dravon> <scratch dir> [seconds]\n");
    return 2;
  }
  const std::string exe = argv[1];
  const fs::path scratch = argv[2];
  const auto window = std::chrono::seconds(argc > 3 ? std::stoi(argv[3]) : 30);
  const dravon::testing::FakeAgentDir agents;
  (void)agents.install("claude", R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})");
  // Agents are installed long before a worker runs: their files have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Worker workers[2];
  workers[0].mode = 0775;
  workers[1].mode = 0755;
  for (Worker& worker : workers) {
    if (!start(worker, exe, scratch / (worker.mode == 0775 ? "umask-002" : "umask-022"),
               agents.root())) {
      std::fprintf(stderr, "a worker did not start\n");
      return 2;
    }
  }
  for (Worker& worker : workers) {
    if (!worker.platform.wait_for(Route::kClaim, 2, std::chrono::seconds(60))) {
      std::fprintf(stderr, "the %04o worker never claimed\n", worker.mode);
      return 2;
    }
    worker.cpu_before = process_cpu_seconds(worker.process->pid());
    worker.from = std::chrono::steady_clock::now();
  }
  std::this_thread::sleep_for(window);
  double shares[2] = {};
  double cadences[2] = {};
  for (int i = 0; i < 2; ++i) {
    Worker& worker = workers[i];
    const double cpu = process_cpu_seconds(worker.process->pid()) - worker.cpu_before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - worker.from).count();
    shares[i] = cpu / seconds;
    std::vector<double> gaps;
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& request : worker.platform.requests(Route::kClaim)) {
      if (request.at < worker.from) continue;
      if (last)
        gaps.push_back(std::chrono::duration<double, std::milli>(request.at - *last).count());
      last = request.at;
    }
    cadences[i] = median(gaps);
    std::printf("%04o folders: own CPU %.3f %% of a core, %zu claims, median %.1f ms apart\n",
                worker.mode, shares[i] * 100, gaps.size() + 1, cadences[i]);
    (void)signal_process(worker.process->pid(), SIGTERM);
    (void)worker.process->wait();
  }
  const double ratio = shares[1] > 0 ? shares[0] / shares[1] : 0;
  const double slip = cadences[0] - cadences[1];
  std::printf(
      "0775 against 0755: CPU ratio %.2f (target <= 1.2), claim cadence %+.1f ms (target "
      "within 10 ms)\n",
      ratio, slip);
  return ratio <= 1.2 && slip <= 10 && slip >= -10 ? 0 : 1;
}
