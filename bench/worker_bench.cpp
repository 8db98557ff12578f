// The task worker's costs, each against a baseline measured in the same run:
//   worker_bench claim-prepare <scratch dir>
//     per-claim preparation (trust checks and digests of a 50 MiB and a 200 MiB tool) against
//     `sha256sum` of the same two files;
//   worker_bench idle <dravon> <scratch dir> [quiet seconds] [at-once|held] [tool MiB]
//     the idle `daemon foreground`'s own CPU share of a core between tool scans (at most 50 s)
//     and over the next minute with one scan, its CPU per cycle against one `dravon version`,
//     its resident memory (where it lies, by mapping) and shared libraries, and the time from
//     SIGTERM to exit. Two fake agents of the given size (default 50 MiB each) are on PATH, so
//     the worker claims: an empty claim is answered at once (a claim every cycle) or held
//     14.5 s as a real long poll.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/child_process.hpp"
#include "daemon/claim_preparation.hpp"
#include "device_file.hpp"
#include "testing/bench_timing.hpp"
#include "testing/fake_agent.hpp"
#include "testing/fake_platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon;

void write_random(const fs::path& path, std::size_t bytes,
                  std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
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
  const auto prepare = [&] {
    prepared = executor::prepare_tools(tools, [](std::string_view) {}).has_value() && prepared;
  };
  // Touched before each round: a file that has just changed is read whole, as on a first claim.
  const auto touch = [&] {
    for (const auto& tool : tools) ::utimensat(AT_FDCWD, tool.executable_path.c_str(), nullptr, 0);
  };
  double ours = 1e9;
  for (int round = 0; round < 5; ++round) {
    touch();
    ours = std::min(ours, dravon::testing::best_seconds(1, prepare));
  }
  const double base = dravon::testing::best_seconds(5, [&] {
    ChildCommand command;
    command.program = "sha256sum";
    command.arguments = {(dir / "claude").string(), (dir / "codex").string()};
    (void)run_and_capture(std::move(command), std::chrono::minutes(2));
  });
  // Later claims, once the files have settled: the trust checks run again, the digests are kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  prepare();
  const double again = dravon::testing::best_seconds(5, prepare);
  std::printf(
      "first claim's preparation %.3f s, sha256sum %.3f s: ratio %.2f (target <= 1.3); a later "
      "claim of the unchanged tools %.3f ms%s\n",
      ours, base, ours / base, again * 1e3, prepared ? "" : " [preparation FAILED]");
  return prepared && ours / base <= 1.3 ? 0 : 1;
}

// Processor time of a live process in seconds, its ended threads included.
double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
  return dravon::testing::cpu_clock_seconds(clock);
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

// Resident memory of a live process by mapping, largest first, with the totals of smaps_rollup.
void print_memory(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream rollup(base + "/smaps_rollup");
  std::string line;
  std::printf("  smaps_rollup:");
  while (std::getline(rollup, line)) {
    for (const char* key : {"Rss:", "Pss:", "Pss_Anon:", "Pss_File:", "Anonymous:"}) {
      if (line.starts_with(key)) {
        std::istringstream fields(line.substr(std::string(key).size()));
        long kib = 0;
        fields >> kib;
        std::printf(" %s %.2f MiB", key, static_cast<double>(kib) / 1024.0);
      }
    }
  }
  std::printf("\n");
  std::ifstream smaps(base + "/smaps");
  std::map<std::string, long> by_name;
  std::string name;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      if (const auto slash = name.rfind('/'); slash != std::string::npos && name[0] == '/') {
        name = name.substr(slash + 1);
      }
    } else if (line.starts_with("Rss:")) {
      std::istringstream fields(line.substr(4));
      long kib = 0;
      fields >> kib;
      by_name[name] += kib;
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [mapping, kib] : by_name) sorted.emplace_back(kib, mapping);
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("  resident by mapping (KiB):");
  long rest = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i < 12) {
      std::printf(" %s %ld,", sorted[i].second.c_str(), sorted[i].first);
    } else {
      rest += sorted[i].first;
    }
  }
  std::printf(" the other %zu %ld\n", sorted.size() > 12 ? sorted.size() - 12 : 0, rest);
}

// The idle worker's own CPU share of one core: in five windows between tool scans (the middle one
// is the worker's own idle cost), and over the following minute, which holds one rescan (the
// detection processes' own CPU is theirs, not the worker's; what the worker spends starting and
// reading them is counted). Then its resident memory, and the time from SIGTERM to exit.
int idle(const std::string& exe, const fs::path& scratch, int quiet_seconds, bool held,
         std::size_t tool_mib) {
  dravon::testing::FakePlatform platform;
  if (held) {
    // A real platform holds an empty claim for its long poll before it answers.
    platform.set_responder(dravon::testing::FakePlatform::Route::kClaim, [](const auto&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(14500));
      return dravon::testing::ScriptedResponse::json(200, "null");
    });
  }
  const dravon::testing::FakeAgentDir agents;
  for (const auto& [name, version] :
       {std::pair{"claude", R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})"},
        std::pair{"codex", R"({"steps":[{"stdout":"codex-cli 0.5.0\n"}]})"}}) {
    // Bytes after the program's own leave it runnable and make it the size of a real agent.
    const fs::path tool = agents.install(name, version);
    const auto size = fs::file_size(tool);
    if (tool_mib << 20 > size) write_random(tool, (tool_mib << 20) - size, std::ios::app);
  }
  // Agents are installed long before a worker runs: their files have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const fs::path home = scratch / "home";
  const fs::path config = scratch / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  bench::write_device_file(config / "device.json", platform.base_url());
  const std::vector<std::string> env = {
      "HOME=" + home.string(), "DRAVON_CONFIG_DIR=" + config.string(),
      "PATH=" + agents.root().string() + ":/usr/bin:/bin", "SHELL=/bin/sh"};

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
  using Route = dravon::testing::FakePlatform::Route;
  if (!platform.wait_for(Route::kHeartbeat, 2, std::chrono::seconds(60))) return 2;
  // The first scan ran before the first cycle; the next is due a minute after it. The time
  // between is cut into five windows, each slept at the worker's cycle as the reference.
  const auto worker_cpu = [&] { return process_cpu_seconds(worker->pid()); };
  const auto quiet =
      std::clamp(std::chrono::duration_cast<std::chrono::seconds>(
                     started + std::chrono::seconds(55) - std::chrono::steady_clock::now()),
                 std::chrono::seconds(5), std::chrono::seconds(std::max(quiet_seconds, 5)));
  const std::vector<dravon::testing::IdleWindow> windows =
      dravon::testing::idle_windows(worker_cpu, std::chrono::seconds(2), quiet / 5, 5);
  std::vector<double> shares;
  std::vector<double> references;
  double dearest = 0;
  for (const auto& w : windows) {
    shares.push_back(w.program_cpu / w.seconds);
    references.push_back(w.reference_cpu / w.seconds);
    dearest = std::max(dearest, w.reference_dearest_wake);
  }
  const double quiet_share = dravon::testing::median(shares);
  const double cycle_cpu = quiet_share * 2;  // a cycle every 2 s
  const dravon::testing::IdleWindow scan =
      dravon::testing::idle_windows(worker_cpu, std::chrono::seconds(2), std::chrono::seconds(60),
                                    1)
          .front();
  const double scan_share = scan.program_cpu / scan.seconds;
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
  std::printf("claims %s, %zu of them, two agents of %zu MiB\n",
              held ? "held 14.5 s (long poll)" : "answered at once",
              platform.requests(Route::kClaim).size(), tool_mib);
  std::printf("idle worker, own CPU between scans in windows of %.0f s (%% of one core):",
              windows.front().seconds);
  for (const double share : shares) std::printf(" %.3f", share * 100);
  std::printf("\n  %.3f %% in the middle window (target <= 0.2 %%)\n", quiet_share * 100);
  std::printf("  one cycle %.3f ms of CPU, one `dravon version` %.3f ms: ratio %.2f\n",
              cycle_cpu * 1e3, version_cpu * 1e3, cycle_cpu / version_cpu);
  std::printf(
      "  reference: a thread that only sleeps 2 s at a time costs %.4f %% here, up to %.3f ms for "
      "one wake\n",
      dravon::testing::median(references) * 100, dearest * 1e3);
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
  print_memory(worker->pid());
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
  if (mode == "idle" && argc >= 4) {
    const bool held = argc > 5 && std::string(argv[5]) == "held";
    return idle(argv[2], argv[3], argc > 4 ? std::stoi(argv[4]) : 50, held,
                argc > 6 ? std::stoul(argv[6]) : 50);
  }
  std::fprintf(stderr,
               "usage: worker_bench claim-prepare <dir> | idle <dravon> <dir> [quiet seconds] "
               "[at-once|held] [tool MiB]\n");
  return 2;
}
