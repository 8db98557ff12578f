// Whole `dravon` processes setting up this machine, measured in the same run:
//  - `setup self-host --token` against a fake platform, with the fake `launchctl` starting the
//    real worker, beside `dravon version`; the share of each setup spent after the service was
//    loaded, that is waiting for the worker's pid file;
//  - `daemon start` without a service definition, which returns once the background worker has
//    written its pid file, with no agent on PATH.
// Usage: self_host_bench DRAVON [RUNS]
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/bench_timing.hpp"
#include "testing/fake_platform.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dravon::testing::FakePlatform;
using dravon::testing::ScriptedResponse;
using Clock = std::chrono::system_clock;

constexpr const char* kTenant = "0190a5b0-0000-7000-8000-000000000001";
constexpr const char* kWorkspace = "0190a5b0-0000-7000-8000-000000000002";
constexpr const char* kRunner = "0190a5b0-0000-7000-8000-000000000003";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using dravon::testing::median;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends the worker named in `pid_file` and waits until it is gone, reaped by whoever adopted it:
// a zombie still counts as a live worker for the next command.
void end_worker(const fs::path& pid_file) {
  const pid_t pid = static_cast<pid_t>(std::atol(read(pid_file).c_str()));
  if (pid < 2) return;
  ::kill(pid, SIGTERM);
  if (!dravon::testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20))) {
    ::kill(pid, SIGKILL);
  }
}

bool run_ok(dravon::testing::ProcessRequest request) {
  request.timeout = std::chrono::seconds(30);
  const auto result = dravon::testing::run_process(request);
  if (std::getenv("BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "%s: %s%s", request.args.front().c_str(), result.stdout_text.c_str(),
                 result.stderr_text.c_str());
  }
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s%s\n", request.args.front().c_str(),
                 result.stdout_text.c_str(), result.stderr_text.c_str());
  }
  return result.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DRAVON [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string exe = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const dravon::test::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path config = temp.path() / "config";
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::copy_file(dravon::testing::fake_program_path("fake_launchctl"), bin / "launchctl");
  const fs::path plist = home / "Library/LaunchAgents/app.dravon.daemon.plist";

  FakePlatform platform;
  platform.set_default(FakePlatform::Route::kListWorkspaces,
                       ScriptedResponse::json(200, std::string(R"({"recent":[],"memberships":[)") +
                                                       R"({"id":"m","workspaceId":")" + kWorkspace +
                                                       R"(","role":"OWNER","version":1}]})"));
  platform.set_default(
      FakePlatform::Route::kGetWorkspace,
      ScriptedResponse::json(
          200, std::string(R"({"id":")") + kWorkspace + R"(","tenantId":")" + kTenant +
                   R"(","version":1,"name":"w","slug":"w",)"
                   R"("workItemPrefix":"W","description":"","agentContext":""})"));
  platform.set_default(
      FakePlatform::Route::kRegister,
      ScriptedResponse::json(
          200, std::string(R"({"runner":{"id":")") + kRunner + R"(","tenantId":")" + kTenant +
                   R"(","workspaceId":")" + kWorkspace +
                   R"(","ownerActorId":"a","deviceName":"d","remark":"","version":"v",)"
                   R"("timezone":"UTC","totalSlots":20,"availableSlots":20,"status":"ONLINE",)"
                   R"("detectedTools":[],"credentialGeneration":1,)"
                   R"("registeredAt":"2026-01-01T00:00:00Z","versionNumber":1},)"
                   R"("credential":{"runnerId":"r","secret":"rs_bench"},"rotated":false})"));

  const std::vector<std::string> base_env = {"HOME=" + home.string(),
                                             "DRAVON_CONFIG_DIR=" + config.string(), "LANG=C.UTF-8",
                                             "COMPUTERNAME=bench-mac"};
  dravon::testing::ProcessRequest version;
  version.executable = exe;
  version.args = {"version"};
  version.env = base_env;
  version.env.push_back("PATH=/usr/bin:/bin");

  dravon::testing::ProcessRequest setup;
  setup.executable = exe;
  setup.args = {"setup",
                "self-host",
                "--server-url",
                platform.base_url(),
                "--app-url",
                platform.base_url(),
                "--token",
                "T",
                "--non-interactive"};
  setup.env = base_env;
  setup.env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");

  dravon::testing::ProcessRequest start;
  start.executable = exe;
  start.args = {"daemon", "start"};
  start.env = base_env;
  start.env.push_back("PATH=/usr/bin:/bin");

  std::vector<double> version_s;
  std::vector<double> setup_s;
  std::vector<double> wait_share;
  std::vector<double> start_s;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!run_ok(version)) return 1;
    version_s.push_back(seconds(Clock::now() - t0));

    // Each setup is a first one: no service loaded, no definition, no worker.
    fs::remove(plist);
    fs::remove(bin / "loaded");
    t0 = Clock::now();
    if (!run_ok(setup)) return 1;
    const auto t1 = Clock::now();
    setup_s.push_back(seconds(t1 - t0));
    // The journal was last written when `bootstrap` was called; what follows is the load and
    // the wait for the worker's pid file.
    struct stat journal {};
    ::stat((bin / "launchctl.journal").c_str(), &journal);
    const auto loaded_at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(journal.st_mtim.tv_sec) +
        std::chrono::nanoseconds(journal.st_mtim.tv_nsec)));
    wait_share.push_back(seconds(t1 - loaded_at) / seconds(t1 - t0));
    end_worker(bin / "job.pid");

    // The same device, now without a service definition: the worker runs in the background.
    fs::remove(plist);
    fs::remove(bin / "loaded");
    t0 = Clock::now();
    if (!run_ok(start)) return 1;
    start_s.push_back(seconds(Clock::now() - t0));
    end_worker(config / "daemon.pid");
  }

  const double v = median(version_s);
  const double s = median(setup_s);
  const double b = median(start_s);
  std::printf("runs                          %d\n", runs);
  std::printf("dravon version                %8.2f ms (median)\n", v * 1000);
  std::printf("setup self-host --token       %8.2f ms (median), %.1fx version\n", s * 1000, s / v);
  std::printf("  from bootstrap to the end   %8.1f %% of the setup (median)\n",
              median(wait_share) * 100);
  std::printf("daemon start (background)     %8.2f ms (median), max %.2f ms; target < 1000 ms %s\n",
              b * 1000, *std::max_element(start_s.begin(), start_s.end()) * 1000,
              b < 1.0 ? "met" : "NOT met");
  return 0;
}
