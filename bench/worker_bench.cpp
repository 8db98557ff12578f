// The task worker's costs, each against a baseline measured in the same run:
//   worker_bench claim-prepare <scratch dir>
//     per-claim preparation (trust checks and digests of a 50 MiB and a 200 MiB tool) against
//     `sha256sum` of the same two files;
//   worker_bench idle <dravon> <scratch dir> [quiet seconds]
//     the idle `daemon foreground`'s own CPU share of a core between tool scans (at most 50 s)
//     and over the next minute with one scan, its CPU per cycle against one `dravon version`,
//     its resident memory and shared libraries, and the time from SIGTERM to exit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/child_process.hpp"
#include "daemon/claim_preparation.hpp"
#include "testing/bench_timing.hpp"
#include "testing/fake_platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon;

void write_random(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::string block(1 << 20, '\0');
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(block.data() + i, &value, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ::chmod(path.c_str(), 0755);
}

int claim_prepare(const fs::path& scratch) {
  const fs::path dir = scratch / "tools";
  fs::create_directories(dir);
  ::chmod(scratch.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  write_random(dir / "claude", 50u << 20);
  write_random(dir / "codex", 200u << 20);
  const std::vector<executor::DetectedTool> tools = {
      {"CLAUDE_CODE", (dir / "claude").string(), "2.1.0"},
      {"CODEX", (dir / "codex").string(), "0.5.0"}};
  bool prepared = true;
  const double ours = testing::best_seconds(5, [&] {
    prepared = executor::prepare_tools(tools, [](std::string_view) {}).has_value() && prepared;
  });
  const double base = testing::best_seconds(5, [&] {
    ChildCommand command;
    command.program = "sha256sum";
    command.arguments = {(dir / "claude").string(), (dir / "codex").string()};
    (void)run_and_capture(std::move(command), std::chrono::minutes(2));
  });
  std::printf("claim preparation %.3f s, sha256sum %.3f s: ratio %.2f (target <= 1.3)%s\n", ours,
              base, ours / base, prepared ? "" : " [preparation FAILED]");
  return prepared && ours / base <= 1.3 ? 0 : 1;
}

// User and system time of a live process in seconds (clock ticks of /proc/PID/stat).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Shared libraries mapped into a live process.
int mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      libraries.insert(line.substr(slash));
    }
  }
  return static_cast<int>(libraries.size());
}

// The idle worker's own CPU share of one core in two windows: one between tool scans (the
// worker's own idle cost) and the following minute, which holds one rescan (the detection
// processes' own CPU is theirs, not the worker's; what the worker spends starting and reading
// them is counted). Then its resident memory, and the time from SIGTERM to exit.
int idle(const std::string& exe, const fs::path& scratch, int quiet_seconds) {
  testing::FakePlatform platform;
  const fs::path home = scratch / "home";
  const fs::path config = scratch / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  std::ofstream(config / "device.json")
      << R"({"serverUrl":")" << platform.base_url() << R"(","appUrl":")" << platform.base_url()
      << R"(","tenantId":"0190a5b0-0000-7000-8000-000000000001",)"
      << R"("workspaceId":"0190a5b0-0000-7000-8000-000000000002",)"
      << R"("runnerId":"0190a5b0-0000-7000-8000-000000000003",)"
      << R"("runnerSecret":"rs_0123456789abcdef0123456789abcdef",)"
      << R"("deviceFingerprint":"dravon-device-v2-0190a5b000007000800000000000000a",)"
      << R"("devicePublicKey":"dravon-device-public-v1:dravon-device-v2-0190a5b000007000800000000000000a",)"
      << R"("desktopManaged":false})";
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "DRAVON_CONFIG_DIR=" + config.string(),
                                        "PATH=/usr/bin:/bin", "SHELL=/bin/sh"};

  const double before_version = children_cpu_seconds();
  constexpr int kVersionRuns = 20;
  for (int i = 0; i < kVersionRuns; ++i) {
    ChildCommand command;
    command.program = exe;
    command.arguments = {"version"};
    command.environment = env;
    (void)run_and_capture(std::move(command), std::chrono::seconds(10));
  }
  const double version_cpu = (children_cpu_seconds() - before_version) / kVersionRuns;

  ChildCommand command;
  command.program = exe;
  command.arguments = {"daemon", "foreground"};
  command.environment = env;
  command.stdout_mode = Stdio::kNull;
  command.stderr_mode = Stdio::kNull;
  auto worker = ChildProcess::spawn(command);
  if (!worker) return 2;
  const auto started = std::chrono::steady_clock::now();
  using Route = testing::FakePlatform::Route;
  if (!platform.wait_for(Route::kHeartbeat, 2, std::chrono::seconds(60))) return 2;
  // The first scan ran before the first cycle; the next is due a minute after it.
  const auto share_over = [&](std::chrono::seconds window) {
    const double cpu = process_cpu_seconds(worker->pid());
    const auto from = std::chrono::steady_clock::now();
    const std::size_t beats = platform.requests(Route::kHeartbeat).size();
    std::this_thread::sleep_for(window);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const std::size_t cycles = platform.requests(Route::kHeartbeat).size() - beats;
    return std::pair{(process_cpu_seconds(worker->pid()) - cpu) / seconds,
                     (process_cpu_seconds(worker->pid()) - cpu) / static_cast<double>(cycles)};
  };
  const auto quiet =
      std::clamp(std::chrono::duration_cast<std::chrono::seconds>(
                     started + std::chrono::seconds(55) - std::chrono::steady_clock::now()),
                 std::chrono::seconds(5), std::chrono::seconds(std::max(quiet_seconds, 5)));
  const auto [quiet_share, cycle_cpu] = share_over(quiet);
  const auto [scan_share, unused] = share_over(std::chrono::seconds(60));
  (void)unused;
  const long rss = dravon::testing::status_kib("VmRSS:", std::to_string(worker->pid()));
  const long anon = dravon::testing::status_kib("RssAnon:", std::to_string(worker->pid()));
  std::printf("load:%s",
              [] {
                std::ifstream in("/proc/loadavg");
                std::string text;
                std::getline(in, text);
                return (" " + text + "\n");
              }()
                  .c_str());
  std::printf(
      "idle worker, own CPU between scans: %.3f %% of one core over %lld s "
      "(target <= 0.2 %%)\n",
      quiet_share * 100, static_cast<long long>(quiet.count()));
  std::printf("  one cycle %.3f ms of CPU, one `dravon version` %.3f ms: ratio %.2f\n",
              cycle_cpu * 1e3, version_cpu * 1e3, cycle_cpu / version_cpu);
  std::printf(
      "idle worker, own CPU over the next 60 s, one tool scan included: %.3f %% "
      "(the scan's share %.3f %%)\n",
      scan_share * 100, (scan_share - quiet_share) * 100);
  std::printf(
      "resident memory after %.0f s: %.1f MiB (target <= 12), %.1f MiB anonymous, "
      "%d shared libraries mapped\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      static_cast<double>(rss) / 1024.0, static_cast<double>(anon) / 1024.0,
      mapped_libraries(worker->pid()));
  // Stop while idle: the worker sleeps between cycles.
  const auto stop_started = std::chrono::steady_clock::now();
  (void)signal_process(worker->pid(), SIGTERM);
  const auto status = worker->wait();
  const double stop_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_started)
          .count();
  std::printf("SIGTERM to exit when idle: %.0f ms (target <= 300), exit %d\n", stop_ms,
              status ? exit_code_of(*status) : -1);
  return quiet_share <= 0.002 && rss <= 12 * 1024 && stop_ms <= 300 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "claim-prepare" && argc == 3) return claim_prepare(argv[2]);
  if (mode == "idle" && argc >= 4)
    return idle(argv[2], argv[3], argc > 4 ? std::stoi(argv[4]) : 50);
  std::fprintf(stderr,
               "usage: worker_bench claim-prepare <dir> | idle <dravon> <dir> [quiet seconds]\n");
  return 2;
}
