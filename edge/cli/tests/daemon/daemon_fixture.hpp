#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host::test {

inline bool runs_this_program(pid_t pid) {
  const auto path = os::executable_path_of(pid);
  std::error_code ec;
  return path && std::filesystem::equivalent(*path, dravon::testing::dravon_program_path(), ec);
}

// The live processes of this program whose environment names this configuration directory: the
// workers a test started, whoever started them.
inline std::vector<pid_t> workers_of(const std::filesystem::path& config) {
  const std::string entry = "DRAVON_CONFIG_DIR=" + config.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || testing::process_is_dead(pid) || !runs_this_program(pid)) continue;
    for (const auto& variable : testing::proc_entries(pid, "environ")) {
      if (variable == entry) found.push_back(pid);
    }
  }
  // A child the worker has forked and not yet replaced by its program (a probe, on a busy
  // machine) shows the worker's program and environment; no worker is another's child.
  std::erase_if(found, [&](pid_t pid) {
    const auto status = os::process_status(pid);
    return status && std::find(found.begin(), found.end(), status->parent) != found.end();
  });
  return found;
}

// The tenant, workspace and runner of the device the set-up tests register.
inline constexpr const char* kTenant = "0190a5b0-0000-7000-8000-000000000001";
inline constexpr const char* kWorkspace = "0190a5b0-0000-7000-8000-000000000002";
inline constexpr const char* kRunner = "0190a5b0-0000-7000-8000-000000000003";
inline constexpr const char* kRunnerSecret = "rs_0123456789abcdef0123456789abcdef";

// The instant a daemon log line's timestamp ("2026-01-02T03:04:05.678+08:00") names: its local
// time less its offset.
inline std::optional<std::chrono::system_clock::time_point> log_instant(
    const std::string& timestamp) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  char sign = 0;
  int offset_hours = 0;
  int offset_minutes = 0;
  if (std::sscanf(timestamp.c_str(), "%d-%u-%uT%d:%d:%d.%d%c%d:%d", &year, &month, &day, &hour,
                  &minute, &second, &millis, &sign, &offset_hours, &offset_minutes) != 10 ||
      (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const std::chrono::minutes offset((sign == '-' ? -1 : 1) * (offset_hours * 60 + offset_minutes));
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                               std::chrono::day(day)) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
         std::chrono::milliseconds(millis) - offset;
}

// The time, in milliseconds since 1970, of the first message in a daemon log (its lines) that
// starts with `start`.
inline std::optional<std::int64_t> logged_at(const std::string& log, std::string_view start) {
  std::size_t from = 0;
  while (from < log.size()) {
    const std::size_t end = log.find('\n', from);
    const auto line = nlohmann::json::parse(log.substr(from, end - from), nullptr, false);
    if (line.is_object() && line.value("message", "").starts_with(start)) {
      const auto instant = log_instant(line.value("timestamp", ""));
      if (!instant) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch())
          .count();
    }
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return std::nullopt;
}

// The daemon log's stamps come from the wall clock, which the system may set on or back while a
// test runs (after the machine was paused, for one): an interval read from them is then off by as
// much as the wall clock has moved beyond the steady clock since this was made, if that happened
// within the interval. The two bounds are what the interval can have lasted.
class WallClockSteps {
 public:
  [[nodiscard]] std::int64_t shortest(std::int64_t logged_ms) const {
    return logged_ms - std::max<std::int64_t>(moved_ms(), 0);
  }
  [[nodiscard]] std::int64_t longest(std::int64_t logged_ms) const {
    return logged_ms - std::min<std::int64_t>(moved_ms(), 0);
  }

 private:
  [[nodiscard]] std::int64_t moved_ms() const {
    const auto wall = std::chrono::system_clock::now() - wall_;
    const auto steady = std::chrono::steady_clock::now() - steady_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall - steady).count();
  }

  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

// Whether a case that needs root is left out here, where the tests do not run as root; it says
// so, with what needs root.
inline bool skipped_without_root(const std::string& name, const std::string& what) {
  if (::geteuid() == 0) return false;
  std::printf("[ skipped  ] %s: %s needs root\n", name.c_str(), what.c_str());
  return true;
}

// A fresh HOME and configuration directory per test, and none of the variables that would send
// the daemon's files anywhere else.
class DaemonDirTest : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The folders the tests make are their account's own and writable by nobody else, as the
    // program asks of its configuration and state folders, whatever umask the tests run under.
    umask_.emplace(022);
    home_ = root_ / "home";
    config_ = root_ / "config";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("DRAVON_CONFIG_DIR", config_.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "USERPROFILE", "APPDATA", "DRAVON_APP_VARIANT",
                             "DRAVON_EXECUTION_SIGNING_KEY_FILE", "DRAVON_RUNTIME_HANDOFF_ENDPOINT",
                             "DRAVON_RUNTIME_HANDOFF_NONCE", "DRAVON_RUNTIME_HANDOFF_BINDING"}) {
      ::unsetenv(name);
    }
  }

  static void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<testing::ScopedUmask> umask_;
  std::filesystem::path home_;
  std::filesystem::path config_;
};

// Runs the built executable with the test's HOME and configuration directory.
class DaemonCommandTest : public DaemonDirTest {
 protected:
  virtual std::vector<std::string> environment() const {
    return {"HOME=" + home_.string(), "DRAVON_CONFIG_DIR=" + config_.string(), "PATH=" + path_,
            "LANG=C.UTF-8"};
  }

  testing::ProcessResult run(const std::vector<std::string>& args) const {
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = args;
    request.env = environment();
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.spawn_failed);
    return result;
  }

  void expect(const std::vector<std::string>& args, const std::string& out, const std::string& err,
              int exit) const {
    const auto r = run(args);
    EXPECT_EQ(r.stdout_text, out);
    EXPECT_EQ(r.stderr_text, err);
    EXPECT_EQ(r.exit_code, exit);
  }

  // A process of this program that keeps running until signalled: it may stand for the worker.
  ChildCommand this_program_running() const {
    if (!std::filesystem::exists(config_ / "daemon.log")) write(config_ / "daemon.log", "");
    ChildCommand command;
    command.program = dravon::testing::dravon_program_path();
    command.arguments = {"daemon", "logs", "-f"};
    command.environment = environment();
    command.stdout_mode = Stdio::kNull;
    return command;
  }

  // A live process of another program: it merely holds an id a worker once had.
  static ChildCommand other_program_running() {
    ChildCommand command;
    command.program = "sleep";
    command.arguments = {"60"};
    return command;
  }

  std::string path_ = "/usr/bin:/bin";
};

// While it lives, no file of this process may grow past `bytes`: writes beyond fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

// A running process that stands for the worker; reaped the moment it ends, as a detached worker
// is by init.
class Worker {
 public:
  explicit Worker(const ChildCommand& command) {
    auto child = ChildProcess::spawn(command);
    EXPECT_TRUE(child.has_value());
    child_ = std::move(*child);
    pid_ = child_.pid();
    reaper_ = std::thread([this] {
      if (const auto status = child_.wait()) status_ = *status;
    });
  }
  ~Worker() {
    if (reaper_.joinable()) {
      (void)signal_process(pid_, SIGKILL);
      reaper_.join();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool alive() const {
    return reaper_.joinable() && signal_process(pid_, 0).has_value();
  }
  // Returns once the process has ended and been reaped.
  void await_end() { reaper_.join(); }
  // The wait status, once ended.
  [[nodiscard]] int status() const { return status_; }

 private:
  ChildProcess child_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reaper_;
};

// A process of its own that locks `file` as a worker does (a forked child: it may stand for a
// worker in another pid namespace, or one that has not recorded itself yet), holding the lock until
// the scope ends or `end` is called.
class WorkerLockHolder {
 public:
  explicit WorkerLockHolder(const std::filesystem::path& file) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlives the test, however it ends.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(1);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    locked_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~WorkerLockHolder() { end(); }
  WorkerLockHolder(const WorkerLockHolder&) = delete;
  WorkerLockHolder& operator=(const WorkerLockHolder&) = delete;

  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    (void)signal_process(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A golden text beside the tests.
inline std::string golden(std::string_view name) {
  const auto path = dravon::testing::source_tree_path("edge/cli/tests/daemon/golden") / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hand-off marker in `config`, naming `pid`.
inline void write_hand_off_marker(const std::filesystem::path& config, pid_t pid) {
  std::string text = golden("marker.json");
  const std::string recorded = "\"pid\":4242";
  text.replace(text.find(recorded), recorded.size(), "\"pid\":" + std::to_string(pid));
  std::filesystem::create_directories(config);
  std::ofstream(config / "daemon.runtime-v2.json", std::ios::binary | std::ios::trunc) << text;
}

// A live process of the built program named by the hand-off marker in `config`: the desktop
// application's host. It only follows the log until it is killed.
inline ChildProcess live_hand_off_host(const std::filesystem::path& config) {
  std::filesystem::create_directories(config);
  std::ofstream(config / "daemon.log", std::ios::binary | std::ios::app).flush();
  ChildCommand command;
  command.program = dravon::testing::dravon_program_path();
  command.arguments = {"daemon", "logs", "--follow"};
  command.environment =
      std::vector<std::string>{"DRAVON_CONFIG_DIR=" + config.string(), "PATH=/usr/bin:/bin"};
  command.stdout_mode = Stdio::kNull;
  auto host = ChildProcess::spawn(command);
  write_hand_off_marker(config, host.value().pid());
  return std::move(*host);
}

// A `sleep` holding an id that the worker's files in `config` record, its true start time too:
// what a copied folder, or an id and start tick reused after a reboot, leave.
inline ChildProcess process_of_another_program(const std::filesystem::path& config) {
  ChildCommand command;
  command.program = "sleep";
  command.arguments = {"600"};
  auto held = ChildProcess::spawn(command);
  const pid_t pid = held.value().pid();
  const std::uint64_t start = os::process_status(pid).value().start_time;
  std::filesystem::create_directories(config);
  std::ofstream(config / "daemon.pid", std::ios::binary | std::ios::trunc) << pid;
  std::ofstream(config / "daemon.identity", std::ios::binary | std::ios::trunc)
      << pid << "\n0.2.38\n"
      << start << "\n";
  return std::move(*held);
}

}  // namespace dravon::self_host::test
