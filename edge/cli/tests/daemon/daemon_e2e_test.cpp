// Runs the built executable's `daemon status` and `daemon logs` against real files and processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "daemon/execution_health.hpp"
#include "daemon_fixture.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class DaemonE2e : public test::DaemonCommandTest {
 protected:
  // A live process of this test that stands for the worker: one of this program.
  ChildProcess start_worker() const { return start(this_program_running()); }

  static ChildProcess start(const ChildCommand& command) {
    auto child = ChildProcess::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  void record_worker(pid_t pid, std::string_view state) const {
    write(config_ / "daemon.pid", std::to_string(pid));
    write(config_ / "daemon.identity", std::to_string(pid) + "\n0.2.38\n");
    write(config_ / "daemon.execution-health.json",
          encode_execution_health(
              {1, static_cast<std::uint32_t>(pid), std::string(state), epoch_millis_now(), 0, 0}));
  }

  fs::path plist() const { return home_ / "Library/LaunchAgents/app.dravon.daemon.plist"; }

  // Records the process `pid` as stopping, by its start time or, given one, another.
  void record_stopping(pid_t pid, std::optional<std::uint64_t> start = std::nullopt) const {
    if (!start) start = os::process_status(pid).value().start_time;
    write(config_ / "daemon.stopping", std::to_string(pid) + "\n" + std::to_string(*start) + "\n");
  }
};

const std::string kNotInstalled = "守护进程未运行（未安装系统自启）";

TEST_F(DaemonE2e, StatusWithNothingRecorded) {
  expect({"daemon", "status"}, kNotInstalled + "\n", "", 0);
  expect({"--output", "json", "daemon", "status"},
         "{\"data\":{\"message\":\"" + kNotInstalled +
             "\"},\"ok\":true,\"schema\":\"dravon.cli.v1\"}\n",
         "", 0);
}

TEST_F(DaemonE2e, UnusablePidFilesRecordNoWorker) {
  ChildCommand command;
  command.program = "true";
  auto ended = ChildProcess::spawn(command);
  ASSERT_TRUE(ended.has_value());
  const pid_t stale = ended->pid();
  ASSERT_TRUE(ended->wait().has_value());
  for (const std::string& text :
       {std::to_string(stale), std::string(""), std::string("-1"), std::string("0"),
        std::string("1"), std::string("12abc"), std::string("4294967296"),
        std::string("4294967295"), std::string("1234\n5")}) {
    SCOPED_TRACE(text);
    write(config_ / "daemon.pid", text);
    expect({"daemon", "status"}, kNotInstalled + "\n", "", 0);
  }
}

TEST_F(DaemonE2e, StatusWithoutAWorkerReportsTheInstalledService) {
  write(plist(), "<plist/>");
  expect({"daemon", "status"}, "守护进程未运行（已安装系统自启）\n", "", 0);
  // A device set up for the desktop application does not count the definition.
  write(config_ / "device.json", test::golden("device.json"));
  expect({"daemon", "status"}, kNotInstalled + "\n", "", 0);
}

TEST_F(DaemonE2e, StatusOfALiveWorker) {
  // The same files naming a live process of another program (its id reused after a reboot) name
  // no worker: without a recorded start time only this program's processes count.
  ChildProcess other = start(other_program_running());
  record_worker(other.pid(), "READY");
  expect({"daemon", "status"}, kNotInstalled + "\n", "", 0);

  ChildProcess worker = start_worker();
  const std::string pid = std::to_string(worker.pid());
  record_worker(worker.pid(), "READY");
  expect({"daemon", "status"},
         "守护进程在线（PID " + pid + "，版本 0.2.38，手动后台，执行认领就绪）\n", "", 0);
  expect(
      {"daemon", "status", "--output", "json"},
      "{\"data\":{\"message\":\"守护进程在线（PID " + pid +
          "，版本 0.2.38，手动后台，执行认领就绪）\"},\"ok\":true,\"schema\":\"dravon.cli.v1\"}\n",
      "", 0);

  const std::pair<const char*, const char*> states[] = {
      {"STARTING", "执行认领待验证"},
      {"INCOMPATIBLE", "执行认领协议不兼容"},
      {"AUTH_REQUIRED", "执行认领需要重新登录"},
      {"UNAVAILABLE", "执行认领异常"},
  };
  for (const auto& [state, label] : states) {
    SCOPED_TRACE(state);
    record_worker(worker.pid(), state);
    expect({"daemon", "status"},
           "守护进程在线（PID " + pid + "，版本 0.2.38，手动后台，" + label + "）\n", "", 0);
  }

  // A worker that has begun to stop says so, whatever its health record says; a record of
  // another process's stop says nothing of this one: an earlier worker's, whose pid the system
  // may since have given to this one, is told by its start time.
  const std::uint64_t start = os::process_status(worker.pid()).value().start_time;
  const std::pair<const char*, std::function<void()>> others[] = {
      {"another process", [&] { record_stopping(other.pid()); }},
      {"an earlier process of this pid", [&] { record_stopping(worker.pid(), start + 1); }},
      {"this pid alone", [&] { write(config_ / "daemon.stopping", pid); }},
  };
  for (const auto& [name, record] : others) {
    SCOPED_TRACE(name);
    record();
    expect({"daemon", "status"},
           "守护进程在线（PID " + pid + "，版本 0.2.38，手动后台，执行认领异常）\n", "", 0);
  }
  record_stopping(worker.pid());
  expect({"daemon", "status"}, "守护进程正在停止（PID " + pid + "，版本 0.2.38，手动后台）\n", "",
         0);
  fs::remove(config_ / "daemon.stopping");

  write(plist(), "<plist/>");
  fs::remove(config_ / "daemon.execution-health.json");
  write(config_ / "daemon.identity", pid + "\nlocal_build\n");
  expect({"daemon", "status"},
         "守护进程在线（PID " + pid + "，版本未知，系统自启，执行认领待验证）\n", "", 0);
  write(config_ / "device.json", test::golden("device.json"));  // desktopManaged: true
  expect({"daemon", "status"},
         "守护进程在线（PID " + pid + "，版本未知，应用托管，执行认领待验证）\n", "", 0);
}

TEST_F(DaemonE2e, LogsShowTheLastLines) {
  expect({"daemon", "logs"}, "", "错误 [CLI_DAEMON_LOG_MISSING] 守护进程还没有产生日志\n", 2);
  std::string log;
  for (int i = 1; i <= 150; ++i) log += "line " + std::to_string(i) + "\r\n";
  write(config_ / "daemon.log", log);
  std::string last100;
  for (int i = 51; i <= 150; ++i) last100 += "line " + std::to_string(i) + "\n";
  expect({"daemon", "logs"}, last100, "", 0);
  std::string last20;
  for (int i = 131; i <= 150; ++i) last20 += "line " + std::to_string(i) + "\n";
  expect({"daemon", "logs", "--lines", "+20"}, last20, "", 0);
  expect({"daemon", "logs", "--lines=1", "--output", "json"},
         "{\"data\":{\"message\":\"line 150\"},\"ok\":true,\"schema\":\"dravon.cli.v1\"}\n", "", 0);
  expect({"daemon", "logs", "--follow", "false", "--lines", "1"}, "line 150\n", "", 0);

  write(config_ / "daemon.log", "");
  expect({"daemon", "logs"}, "", "", 0);
  write(config_ / "daemon.log", "ok\nbad \xff\xfe end\n");
  expect({"daemon", "logs"}, "ok\nbad \uFFFD\uFFFD end\n", "", 0);
}

TEST_F(DaemonE2e, StatusAndLogsCreateNoConfigurationFolder) {
  ASSERT_FALSE(fs::exists(config_));
  expect({"daemon", "status"}, kNotInstalled + "\n", "", 0);
  expect({"daemon", "logs"}, "", "错误 [CLI_DAEMON_LOG_MISSING] 守护进程还没有产生日志\n", 2);
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(DaemonE2e, EmptyOrRelativeFolderVariablesLeaveTheFolderInTheHome) {
  write(home_ / ".config/dravon/daemon.log", "from the home folder\n");
  write(root_ / "relative/dravon/daemon.log", "from the working folder\n");
  write(root_ / "daemon.log", "from the working folder\n");
  for (const Args& variables : {Args{"DRAVON_CONFIG_DIR="}, Args{"XDG_CONFIG_HOME=relative"},
                                Args{"DRAVON_CONFIG_DIR=", "XDG_CONFIG_HOME="},
                                Args{"DRAVON_CONFIG_DIR=", "XDG_CONFIG_HOME=relative"}}) {
    SCOPED_TRACE(::testing::Message() << variables.front() << " " << variables.back());
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = {"daemon", "logs"};
    request.env = {"HOME=" + home_.string(), "PATH=" + path_, "LANG=C.UTF-8"};
    request.env.insert(request.env.end(), variables.begin(), variables.end());
    request.working_directory = root_.string();
    const auto result = testing::run_process(request);
    EXPECT_EQ(result.stdout_text, "from the home folder\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST_F(DaemonE2e, LogsRefuseLineCountsOutsideTheRange) {
  write(config_ / "daemon.log", "x\n");
  const std::string error = "错误 [CLI_LOG_LINES_INVALID] --lines 必须是 1 到 10000 之间的整数\n";
  for (const Args& extra : {Args{"--lines", "0"}, Args{"--lines", "10001"}, Args{"--lines=-5"},
                            Args{"--lines", "abc"}}) {
    SCOPED_TRACE(extra.size() > 1 ? extra[1] : extra[0]);
    Args args{"daemon", "logs"};
    args.insert(args.end(), extra.begin(), extra.end());
    expect(args, "", error, 2);
  }
}

// `daemon logs -f` as a running process whose standard output is read while it runs.
class Follower {
 public:
  explicit Follower(const std::vector<std::string>& env, Args args) {
    ChildCommand command;
    command.program = dravon::testing::dravon_program_path();
    command.arguments = std::move(args);
    command.environment = env;
    command.stdout_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kPipe;
    auto child = ChildProcess::spawn(command);
    EXPECT_TRUE(child.has_value());
    child_ = std::move(*child);
    readers_[0] = std::jthread([this, fd = child_.take_stdout()] { drain(fd, out_); });
    readers_[1] = std::jthread([this, fd = child_.take_stderr()] { drain(fd, err_); });
  }

  bool shows(std::string_view text, std::string_view stream = "stdout") {
    return testing::eventually(
        [&] {
          const std::lock_guard lock(mutex_);
          return (stream == "stdout" ? out_ : err_).find(text) != std::string::npos;
        },
        testing::kPatience);
  }

  std::string out() {
    const std::lock_guard lock(mutex_);
    return out_;
  }

  // Both streams so far, for failure messages.
  std::string seen() {
    const std::lock_guard lock(mutex_);
    return "stdout: [" + out_ + "] stderr: [" + err_ + "]";
  }

  ChildProcess& child() { return child_; }

 private:
  void drain(const UniqueFd& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) return;
      const std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Destroyed in reverse: the child first (its pipes close), then the readers, then their buffers.
  std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::jthread readers_[2];
  ChildProcess child_;
};

// An empty HOME names no configuration folder: not `.config/dravon` of the folder a command runs
// in, whose log is never shown.
TEST_F(DaemonE2e, AnEmptyHomeIsNoHome) {
  write(root_ / ".config/dravon/daemon.log", "from the working folder\n");
  struct Case {
    Args args;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{"daemon", "logs"}, "错误 [CLI_CONFIG_DIRECTORY_MISSING] 无法确定配置目录\n"},
      // The service definition is looked for first, under the home folder.
      {{"daemon", "status"}, "错误 [CLI_HOME_MISSING] 无法确定用户主目录\n"},
  };
  for (const auto& [args, refused] : cases) {
    SCOPED_TRACE(args.back());
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = args;
    request.env = {"HOME=", "PATH=" + path_, "LANG=C.UTF-8"};
    request.working_directory = root_.string();
    const auto result = testing::run_process(request);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, refused);
    EXPECT_EQ(result.exit_code, 2);
  }
}

// The log is opened as every other file of the configuration folder is: never through a link,
// and only when it is a regular file; a FIFO in its place is refused at once, not waited on.
TEST_F(DaemonE2e, LogsAreReadFromTheFileItselfOnly) {
  write(root_ / "secret", "first secret\nsecond secret\n");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const fs::path log = config_ / "daemon.log";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to another file", [&] { fs::create_symlink(root_ / "secret", log); },
       "它是一个符号链接"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "它不是普通文件"},
      {"a link to a FIFO", [&] { fs::create_symlink(root_ / "fifo", log); }, "它是一个符号链接"},
      {"a folder", [&] { fs::create_directory(log); }, "它不是普通文件"},
  };
  fs::create_directories(config_);
  fs::permissions(config_, fs::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string refused =
        "错误 [CLI_DAEMON_LOG_MISSING] 无法读取守护进程日志 " + log.string() + "：" + c.why + "\n";
    expect({"daemon", "logs", "--lines", "2"}, "", refused, 2);
    expect({"daemon", "logs", "-f"}, "", refused, 2);
    fs::remove_all(log);
  }

  // Followed, the file is judged again each time it is opened anew.
  write(log, "own line\n");
  Follower follower(environment(), {"daemon", "logs", "-f"});
  ASSERT_TRUE(follower.shows("own line\n")) << follower.seen();
  fs::create_symlink(root_ / "secret", config_ / "link");
  fs::rename(config_ / "link", log);  // at once: the name never goes missing meanwhile
  ASSERT_TRUE(follower.shows("它是一个符号链接\n", "stderr")) << follower.seen();
  const auto status = follower.child().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exit_code_of(*status), 2);
  EXPECT_EQ(follower.out().find("secret"), std::string::npos) << follower.out();
}

TEST_F(DaemonE2e, FollowingPrintsAppendedBytesAndSurvivesRotation) {
  const fs::path log = config_ / "daemon.log";
  write(log, "old 1\nold 2\n");
  Follower follower(environment(), {"daemon", "logs", "-f", "--lines", "1"});
  ASSERT_TRUE(follower.shows("old 2\n")) << follower.seen();

  {
    std::ofstream append(log, std::ios::app | std::ios::binary);
    append << "appended line\n\xE4\xB8";  // the first two bytes of one character
  }
  ASSERT_TRUE(follower.shows("appended line\n")) << follower.seen();
  {
    std::ofstream append(log, std::ios::app | std::ios::binary);
    append << "\xAD after\n";
  }
  ASSERT_TRUE(follower.shows("中 after\n")) << follower.seen();

  fs::rename(log, config_ / "daemon.log.1");
  write(log, "rotated\n");
  ASSERT_TRUE(follower.shows("rotated\n")) << follower.seen();
  EXPECT_EQ(follower.out(), "old 2\nappended line\n中 after\nrotated\n");

  fs::remove(log);
  ASSERT_TRUE(follower.shows("错误 [CLI_DAEMON_LOG_MISSING] 守护进程日志暂时不可用\n", "stderr"))
      << follower.seen();
  const auto status = follower.child().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exit_code_of(*status), 2);
}

TEST_F(DaemonE2e, FollowingWithJsonOutputFailsBeforePrinting) {
  write(config_ / "daemon.log", "a line\n");
  expect(
      {"daemon", "logs", "-f", "--output", "json"}, "",
      "{\"schema\":\"dravon.cli.v1\",\"ok\":false,\"error\":{\"code\":"
      "\"CLI_LOG_FOLLOW_JSON_UNAVAILABLE\",\"message\":\"持续日志不支持 JSON 输出\",\"exit\":2}}\n",
      2);
  // The option form follows as well.
  Follower follower(environment(), {"daemon", "logs", "--follow"});
  EXPECT_TRUE(follower.shows("a line\n")) << follower.seen();
}

TEST_F(DaemonE2e, StartKeepsALiveWorkerAndNeedsASetUpDevice) {
  expect({"daemon", "start"}, "", "错误 [CLI_DEVICE_NOT_CONFIGURED] 请先运行 setup self-host\n", 2);
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));

  ChildProcess worker = start_worker();
  record_worker(worker.pid(), "READY");
  const std::string started = "守护进程已启动（PID " + std::to_string(worker.pid()) + "）\n";
  expect({"daemon", "start"}, started, "", 0);
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(worker.pid()));

  // The stop of an earlier process that had the worker's pid is no stop of the worker: the start
  // leaves it running.
  record_stopping(worker.pid(), os::process_status(worker.pid()).value().start_time + 1);
  expect({"daemon", "start"}, started, "", 0);
  EXPECT_FALSE(worker.try_wait().value().has_value());
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(worker.pid()));
}

// When the worker's last log line was written.
std::optional<std::chrono::system_clock::time_point> last_logged_at(const std::string& log) {
  const std::size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos) return std::nullopt;
  const std::size_t start = log.rfind('\n', end);
  const auto line =
      nlohmann::json::parse(log.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
  if (!line.is_object()) return std::nullopt;
  return test::log_instant(line.value("timestamp", ""));
}

TEST_F(DaemonE2e, AWorkerThatEndsAtOnceFailsTheStart) {
  // The hand-off variables name no socket, so the new worker cannot take over and ends.
  testing::ProcessRequest request;
  request.executable = dravon::testing::dravon_program_path();
  request.args = {"daemon", "start"};
  request.env = environment();
  request.env.push_back("DRAVON_RUNTIME_HANDOFF_ENDPOINT=" + (root_ / "no-socket").string());
  // A sanitized build's leak check at exit would keep an ended worker alive for seconds more.
  request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // The start watches its worker for up to ten seconds, and a busy machine may run the worker so
  // late that it ends only after that: the start then reports it started, or, when it ended
  // between the watch's last look and the start's return, that it is not alive. The worker's log
  // says when it ended: a start that reports either of a worker which had ended well within its
  // watch is at fault; one whose worker ended later is tried again, as long as the patience lasts.
  const std::string started = "守护进程已启动（PID ";
  const std::string not_alive_after_watch =
      "错误 [CLI_DAEMON_START_FAILED] 守护进程启动失败，请查看 daemon logs\n";
  const auto patience = std::chrono::steady_clock::now() + testing::kPatience;
  testing::ProcessResult r;
  while (true) {
    r = testing::run_process(request);
    const auto returned = std::chrono::system_clock::now();
    const bool reported_started = r.exit_code == 0 && r.stdout_text.starts_with(started);
    if (!reported_started && r.stderr_text != not_alive_after_watch) break;
    if (reported_started) {
      const pid_t late = std::stoi(r.stdout_text.substr(started.size()));
      ASSERT_TRUE(testing::eventually([&] { return testing::process_is_dead(late); }));
    }
    const std::string log = read(config_ / "daemon.log");
    const auto ended = last_logged_at(log);
    ASSERT_TRUE(ended.has_value()) << log;
    ASSERT_GT(*ended, returned - std::chrono::milliseconds(700))
        << "the start reported a worker as started or not alive that had ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(returned - *ended).count()
        << " ms before it returned\n"
        << log;
    fs::remove(config_ / "daemon.pid");
    if (std::chrono::steady_clock::now() > patience) {
      GTEST_SKIP() << "every worker ended after the start's watch on this busy machine";
    }
  }
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text,
            "错误 [CLI_DAEMON_START_FAILED] 守护进程启动后立即退出，请查看 daemon logs\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));
  EXPECT_TRUE(fs::exists(config_ / "daemon.log"));
}

}  // namespace
}  // namespace dravon::self_host
