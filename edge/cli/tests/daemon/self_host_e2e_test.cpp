// The built executable set up as a runner device against a fake platform, with the fake
// `launchctl` starting the real task worker, then driven through the `daemon` actions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "daemon/device_config.hpp"
#include "daemon_fixture.hpp"
#include "testing/fake_platform.hpp"
#include "testing/fake_programs.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Route = testing::FakePlatform::Route;
using testing::ScriptedResponse;

using test::kRunner;
using test::kRunnerSecret;
using test::kTenant;
using test::kWorkspace;
using test::workers_of;

// Kills every worker of the configuration directory when the test ends, passed or failed.
class WorkerGuard {
 public:
  explicit WorkerGuard(fs::path config) : config_(std::move(config)) {}
  ~WorkerGuard() { end_all(); }
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;

  // Looks the workers up afresh on each call and holds no list of pids, so TearDown and the
  // destructor can both call it: the second call finds nothing left to kill, or catches a worker
  // started in between.
  void end_all() const {
    for (const pid_t pid : workers_of(config_)) {
      ::kill(pid, SIGKILL);
      // kill() only sends the signal, so the loop waits until the process has really gone before
      // it turns to the next one.
      EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(pid); }));
    }
  }

 private:
  fs::path config_;
};

// A fixture that joins three parts: the fake programs in bin_, placed first on PATH; platform_,
// which answers the HTTP calls of the command and of the worker; and the folders the base class
// made. Tests run the executable with environment() and then compare its output with what the
// fakes recorded and with the files left in config_ and home_.
class SelfHostE2e : public test::DaemonCommandTest {
 protected:
  // The base class goes first because root_ and path_ are used below. config_ gets its final value
  // before the guard copies it and before any command runs, since a worker started under another
  // folder would escape the guard.
  void SetUp() override {
    DaemonCommandTest::SetUp();
    // Every character the property list must escape, in a path the worker gets from it.
    config_ = root_ / "cfg &<>\"' x";
    ::setenv("DRAVON_CONFIG_DIR", config_.c_str(), 1);
    guard_.emplace(config_);
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // Copies, not links: each fake keeps its state beside its own executable.
    fs::copy_file(testing::fake_program_path("fake_launchctl"), bin_ / "launchctl");
    // The same fake under both names, xdg-open as on Linux and open as on macOS, so the browser
    // step finds it on either system.
    fs::copy_file(testing::fake_program_path("fake_opener"), bin_ / "xdg-open");
    fs::copy_file(testing::fake_program_path("fake_opener"), bin_ / "open");
    // In front of the existing entries, so that the fakes are found before any real program of the
    // same name.
    path_ = bin_.string() + ":" + path_;
    script_platform();
  }

  // Ends the workers while the platform and the folders still exist, before the base class takes
  // down its own part.
  void TearDown() override {
    guard_->end_all();
    DaemonCommandTest::TearDown();
  }

  // Builds the list at the time of the call, so a test that changes computer_name_ must do so
  // before it runs a command. The first three values come back in the registration body as
  // deviceName, timezone and totalSlots.
  std::vector<std::string> environment() const override {
    auto env = DaemonCommandTest::environment();
    env.push_back("COMPUTERNAME=" + computer_name_);
    env.push_back("TZ=Asia/Shanghai");
    env.push_back("DRAVON_RUNNER_MAX_CONCURRENT=3");
    env.push_back("SHELL=/bin/sh");
    return env;
  }

  // Complete answers for every route the setup takes; the poll stays "PENDING" until the opener
  // has recorded the verification address.
  void script_platform() {
    // A single membership, and no test here names a workspace on the command line, so this id is
    // the one the registration must use.
    platform_.set_default(
        Route::kListWorkspaces,
        ScriptedResponse::json(200, std::string(R"({"recent":[],"memberships":[{"id":"m",)") +
                                        R"("workspaceId":")" + kWorkspace +
                                        R"(","role":"OWNER","version":1}]})"));
    // The membership list carries no tenant id; this answer supplies the one that the registration
    // path needs.
    platform_.set_default(
        Route::kGetWorkspace,
        ScriptedResponse::json(
            200, std::string(R"({"id":")") + kWorkspace + R"(","tenantId":")" + kTenant +
                     R"(","version":1,"name":"w","slug":"w","workItemPrefix":"W",)"
                     R"("description":"","agentContext":""})"));
    // The runner's id appears twice with different values. The one under "runner" must win: the
    // deregistration at the end of the browser test is expected at kRunner, not at "ignored".
    platform_.set_default(
        Route::kRegister,
        ScriptedResponse::json(
            200, std::string(R"({"runner":{"id":")") + kRunner + R"(","tenantId":")" + kTenant +
                     R"(","workspaceId":")" + kWorkspace +
                     R"(","ownerActorId":"a","deviceName":"d","remark":"","version":"v",)"
                     R"("timezone":"UTC","totalSlots":3,"availableSlots":3,"status":"ONLINE",)"
                     R"("detectedTools":[],"credentialGeneration":1,)"
                     R"("registeredAt":"2026-01-01T00:00:00Z","versionNumber":1},)"
                     R"("credential":{"runnerId":"ignored","secret":")" +
                     kRunnerSecret + R"("},"rotated":false})"));
    // The user code holds a space and a non-ASCII character, so the address shown and opened is
    // right only if the code is percent-encoded as UTF-8. The device secret "ds" must come back in
    // each poll's body.
    platform_.set_default(
        Route::kBeginAuthorization,
        ScriptedResponse::json(200, R"({"id":"c","mode":"interactive","deviceSecret":"ds",)"
                                    R"("userCode":"AB C中","expiresAt":"x","version":1})"));
    platform_.set_responder(Route::kPollAuthorization, [this](const testing::RecordedRequest&) {
      if (!fs::exists(bin_ / "opened.urls")) {
        return ScriptedResponse::json(200, R"({"status":"PENDING"})");
      }
      // This access token is what the registration must send as its bearer token, which ties the
      // registration to the approval.
      return ScriptedResponse::json(
          200, R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a",)"
               R"("accessToken":"approved","refreshToken":"r","accessExpiresAt":"x",)"
               R"("refreshExpiresAt":"x","version":1}})");
    });
    platform_.set_default(Route::kDeregister, ScriptedResponse::no_content());
  }

  fs::path plist() const { return home_ / "Library/LaunchAgents/app.dravon.daemon.plist"; }
  // The launchd domain of the account's graphical login, for example "gui/501" for uid 501.
  std::string domain() const { return "gui/" + std::to_string(::getuid()); }
  std::string journal() const { return read(bin_ / "launchctl.journal"); }

  // The pid a success message ends with: "…（PID n）\n".
  static pid_t pid_in(const std::string& message) {
    // Searches from the end and lets atol stop at the first character that is no digit: "（PID 42）"
    // gives 42. Without a "PID " the result is -1, and the text a test rebuilds from it then
    // differs from the real message, so the comparison fails and shows the output.
    const std::size_t at = message.rfind("PID ");
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(message.c_str() + at + 4));
  }

  std::string computer_name_ = "build-mac";
  testing::FakePlatform platform_;
  fs::path bin_;
  // Optional because the folder is known only in SetUp. As the last member it is destroyed first,
  // so its workers end before platform_ goes away.
  std::optional<WorkerGuard> guard_;
};

// FNV-1a 64 with two offset bases over the text, as 32 hexadecimal digits.
std::string legacy_fingerprint(const std::string& text) {
  std::uint64_t h1 = 0xcbf29ce484222325ULL;
  // The first offset basis with its 32-bit halves swapped, so the two passes over the same bytes
  // give different halves of the digest.
  std::uint64_t h2 = 0x84222325cbf29ce4ULL;
  for (const char c : text) {
    // The cast matters for the UTF-8 bytes above 0x7f: where char is signed, 0xe7 would widen to
    // 0xffffffffffffffe7 and change the upper bits of the hash as well.
    h1 = (h1 ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h2 = (h2 ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  // Two numbers of 16 digits and the terminating null make 33; the zero padding in the format
  // keeps the length fixed.
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return "dravon-device-v1-" + std::string(digits);
}

// One device taken through its whole life: setup, status, restart, stop, start, uninstall,
// disconnect. Each step relies on the state the one before left, so the order cannot change, and
// the pids n, m and k name the successive workers.
TEST_F(SelfHostE2e, BrowserSetupStartsTheServiceAndTheDaemonActionsDriveIt) {
  std::string name;
  for (int i = 0; i < 62; ++i) name += "Mac电";  // 124 characters
  computer_name_ = name;
  const std::string base = platform_.base_url();
  // The addresses end in one and two slashes; the opened address and the stored configuration must
  // show both without any.
  const auto r = run({"setup", "self-host", "--server-url", base + "/", "--app-url", base + "//"});
  const std::string url = base + "/cli/authorize?code=AB%20C%E4%B8%AD";
  EXPECT_EQ(r.stderr_text, "请在浏览器中确认 CLI 授权：" + url + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The pid is not known beforehand, so it is read from the message and the whole text is then
  // compared with it filled in. The files and the process table below confirm that it names the
  // real worker.
  const pid_t n = pid_in(r.stdout_text);
  EXPECT_EQ(r.stdout_text,
            "电脑已连接到工作区，守护进程正在运行（PID " + std::to_string(n) + "）\n");
  EXPECT_EQ(read(bin_ / "opened.urls"), url + "\n");

  // The approval was asked for only once the address had been opened.
  const auto polls = platform_.requests(Route::kPollAuthorization);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(nlohmann::json::parse(polls.back().request.body), nlohmann::json({{"secret", "ds"}}));
  const auto registrations = platform_.requests(Route::kRegister);
  ASSERT_EQ(registrations.size(), 1U);
  const auto& registration = registrations[0].request;
  EXPECT_EQ(registration.header("Authorization"), "Bearer approved");
  EXPECT_EQ(registration.target, std::string("/v1/tenants/") + kTenant + "/workspaces/" +
                                     kWorkspace + "/runners:register");
  const auto state = machine_state_dir();
  ASSERT_TRUE(state.has_value());
  std::string machine_id = read(*state / "daemon.id");
  machine_id.erase(std::remove(machine_id.begin(), machine_id.end(), '-'), machine_id.end());
  // Cuts from the line end on. The file must end its id with a newline: without one, find gives
  // npos and erase throws.
  machine_id.erase(machine_id.find('\n'));
  // For example, the id 0190a5b0-0000-7000-8000-00000000000a gives
  // dravon-device-v2-0190a5b000007000800000000000000a.
  const std::string fingerprint = "dravon-device-v2-" + machine_id;
  std::string cut;
  // Thirty repeats of four characters are the 120 characters the device name is cut to. They take
  // 180 bytes in UTF-8, so a limit counted in bytes would not give this text.
  for (int i = 0; i < 30; ++i) cut += "Mac电";
  // No `ioreg` answers here, so the identity line is empty.
  const nlohmann::json expected_body{
      {"deviceName", cut},
      {"deviceKeyFingerprint", fingerprint},
      {"legacyDeviceKeyFingerprints", {legacy_fingerprint(cut + "\n" + config_.string() + "\n")}},
      {"devicePublicKey", "dravon-device-public-v1:" + fingerprint},
      {"version", "0.2.38"},
      {"timezone", "Asia/Shanghai"},
      {"totalSlots", 3},
      {"desktopManaged", false}};
  EXPECT_EQ(nlohmann::json::parse(registration.body), expected_body);

  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->server_url, base);
  EXPECT_EQ(config->app_url, base);
  EXPECT_EQ(config->runner_secret, kRunnerSecret);
  EXPECT_FALSE(config->desktop_managed);

  struct stat info {};
  ASSERT_EQ(::stat(plist().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: only the account itself may read
  // or write the definition.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_NE(read(plist()).find("cfg &amp;&lt;&gt;&quot;&apos; x"), std::string::npos);
  const std::string bootout = "bootout " + domain() + " " + plist().string() + "\n";
  const std::string bootstrap = "bootstrap " + domain() + " " + plist().string() + "\n";
  // The unload comes before the load even on a first setup, when no job is there yet, and the
  // comparison allows no further call.
  EXPECT_EQ(journal(), bootout + bootstrap);

  // The job launchd started is the worker named, and it reports to the platform as this device.
  EXPECT_EQ(std::atol(read(bin_ / "job.pid").c_str()), n);
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(n));
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{n});
  // The worker sends its heartbeat on its own after setup has returned, so the test waits for one
  // before it takes the first request below.
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 1));
  EXPECT_EQ(platform_.requests(Route::kHeartbeat)[0].request.header("X-Dravon-Runner-Secret"),
            kRunnerSecret);

  auto s = run({"daemon", "status"});
  EXPECT_TRUE(s.stdout_text.starts_with("守护进程在线（PID " + std::to_string(n) +
                                        "，版本 0.2.38，系统自启，"))
      << s.stdout_text;
  EXPECT_EQ(s.exit_code, 0);

  s = run({"daemon", "restart"});
  const pid_t m = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已重启（PID " + std::to_string(m) + "）\n") << s.stderr_text;
  EXPECT_NE(m, n);
  // Checked at once, without waiting: with the service, restart may report success only after the
  // old worker has ended.
  EXPECT_TRUE(testing::process_is_dead(n));
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{m});

  expect({"daemon", "stop"}, "守护进程已停止（系统自启仍保留）\n", "", 0);
  // Stop leaves the property list in place, and the start below goes on from there.
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(testing::process_is_dead(m));
  EXPECT_TRUE(workers_of(config_).empty());

  s = run({"daemon", "start"});
  const pid_t k = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已启动（PID " + std::to_string(k) + "）\n") << s.stderr_text;
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{k});

  // Removes the property list and the worker's own records but not device.json, from which the
  // disconnect below still needs the runner's id and secret.
  expect({"daemon", "uninstall"}, "守护进程系统自启已卸载，设备连接配置仍保留\n", "", 0);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));
  EXPECT_FALSE(fs::exists(config_ / "daemon.identity"));
  EXPECT_TRUE(workers_of(config_).empty());

  expect({"daemon", "disconnect"}, "电脑宿主已注销\n", "", 0);
  const auto deregistered = platform_.requests(Route::kDeregister);
  ASSERT_EQ(deregistered.size(), 1U);
  EXPECT_EQ(deregistered[0].request.target, std::string("/v1/runner-devices/") + kRunner);
  EXPECT_EQ(deregistered[0].request.header("X-Dravon-Runner-Secret"), kRunnerSecret);
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

// With --desktop-managed the setup registers and stores the device but starts nothing. The option
// alone marks the local configuration; what the platform is told depends on the environment
// variable, whose mixed-case value shows that letter case does not count.
TEST_F(SelfHostE2e, ADesktopManagedDeviceRunsNoLaunchctl) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool registered_as_desktop;
  } cases[] = {
      {"launched by hand", {}, false},
      {"launched by the desktop", {"DRAVON_LAUNCHED_BY=DeskTop"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = {"setup",
                    "self-host",
                    "--server-url",
                    platform_.base_url(),
                    "--app-url",
                    platform_.base_url(),
                    "--token",
                    "T",
                    "--non-interactive",
                    "--desktop-managed"};
    request.env = environment();
    // Added after the common entries, which is why this test builds its own request for each case.
    request.env.insert(request.env.end(), c.env.begin(), c.env.end());
    const auto r = testing::run_process(request);
    EXPECT_EQ(r.stdout_text, "电脑已注册，等待桌面应用启动宿主程序\n");
    EXPECT_EQ(r.exit_code, 0);
    // The platform keeps the requests of both cases, so the last one belongs to this run.
    const auto registration = platform_.requests(Route::kRegister).back().request;
    EXPECT_EQ(registration.header("Authorization"), "Bearer T");
    EXPECT_EQ(nlohmann::json::parse(registration.body)["desktopManaged"], c.registered_as_desktop);
    const auto config = decode_device_config(read(config_ / "device.json"));
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->desktop_managed);
  }
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(workers_of(config_).empty());
}

// The registration has already succeeded when launchctl refuses the job, so the command fails with
// exit code 2 but keeps device.json, and only the property list is taken away again.
TEST_F(SelfHostE2e, AServiceThatCannotBeLoadedKeepsTheNewDevice) {
  write(bin_ / "fail-bootstrap", "5");
  const auto r = run({"setup", "self-host", "--server-url", platform_.base_url(), "--app-url",
                      platform_.base_url(), "--token", "T"});
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "错误 [CLI_DAEMON_INSTALL_FAILED] 无法安装 macOS 登录自启服务\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(decode_device_config(read(config_ / "device.json")).has_value());
  EXPECT_FALSE(fs::exists(plist())) << "a definition launchd never loaded";
  // Both calls are there, so the failure came from the bootstrap itself and not from an earlier
  // step.
  EXPECT_EQ(journal(), "bootout " + domain() + " " + plist().string() + "\nbootstrap " + domain() +
                           " " + plist().string() + "\n");
  EXPECT_TRUE(workers_of(config_).empty());
}

// Without a property list the worker runs as a background child of the command.
class BackgroundE2e : public SelfHostE2e {
 protected:
  // Writes the configuration a setup would leave, without running one: no property list exists and
  // no registration is sent, so the daemon actions take the background path.
  void register_device() const {
    DeviceConfig config;
    config.server_url = platform_.base_url();
    config.app_url = platform_.base_url();
    config.tenant_id = kTenant;
    config.workspace_id = kWorkspace;
    config.runner_id = kRunner;
    config.runner_secret = kRunnerSecret;
    config.device_fingerprint = "dravon-device-v2-0190a5b000007000800000000000000a";
    config.device_public_key = "dravon-device-public-v1:" + config.device_fingerprint;
    write(config_ / "device.json", encode_device_config(config).value());
  }
};

TEST_F(BackgroundE2e, StartSpawnsOneWorkerAndStopEndsIt) {
  register_device();
  auto s = run({"daemon", "start"});
  const pid_t p = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已启动（PID " + std::to_string(p) + "）\n") << s.stderr_text;
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(p));
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{p});
  // A heartbeat shows that the worker is fully at work, so the second start below meets a running
  // worker and not one still starting.
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 1));

  // A live worker is kept: the same pid, nothing spawned.
  expect({"daemon", "start"}, s.stdout_text, "", 0);
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{p});
  s = run({"daemon", "status"});
  EXPECT_TRUE(s.stdout_text.starts_with("守护进程在线（PID " + std::to_string(p) +
                                        "，版本 0.2.38，手动后台，"))
      << s.stdout_text;

  expect({"daemon", "stop"}, "守护进程已停止\n", "", 0);
  // Unlike the service's stop above, the end of the process is waited for here, as it may stay in
  // the process table for a moment after the command returns.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(p); }));
  EXPECT_TRUE(workers_of(config_).empty());
  // The pid file outlives the worker. The next stop is still refused as not running, so a recorded
  // pid alone does not count as a live worker.
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(p));
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
  expect({"daemon", "stop"}, "", "错误 [CLI_DAEMON_NOT_RUNNING] 守护进程未运行\n", 2);

  // Restarting in the background replaces the worker.
  s = run({"daemon", "start"});
  const pid_t q = pid_in(s.stdout_text);
  s = run({"daemon", "restart"});
  const pid_t r = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已重启（PID " + std::to_string(r) + "）\n") << s.stderr_text;
  EXPECT_NE(q, r);
  // The replaced worker has ended; on a loaded machine it may take a moment to leave the table.
  EXPECT_TRUE(testing::eventually([&] { return workers_of(config_) == std::vector<pid_t>{r}; }))
      << ::testing::PrintToString(workers_of(config_));
}

TEST_F(BackgroundE2e, ALiveHandOffMarkerRefusesTheStart) {
  register_device();
  // Held in a variable for the whole test, because the marker refuses a start only while the
  // process it names is alive.
  const ChildProcess host = test::live_hand_off_host(config_);
  const std::string refused =
      "错误 [CLI_RUNTIME_HANDOFF_REQUIRED] Requester Runtime V2 "
      "必须由当前 Desktop 会话重新完成一次性交接\n";
  expect({"daemon", "start"}, "", refused, 2);
  expect({"daemon", "restart"}, "", refused, 2);
  // The host, a process of this program, is all that runs.
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{host.pid()});
}

// The desktop host's id, now held by another program: no host that keeps the start back.
TEST_F(BackgroundE2e, AMarkerNamingAnotherProgramsProcessIsCleared) {
  register_device();
  const ChildProcess held = test::process_of_another_program(config_);
  test::write_hand_off_marker(config_, held.pid());
  auto s = run({"daemon", "start"});
  const pid_t p = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已启动（PID " + std::to_string(p) + "）\n") << s.stderr_text;
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{p});
  EXPECT_FALSE(fs::exists(config_ / "daemon.runtime-v2.json"));

  // The start above removed the marker, so it is written again to put restart through the same
  // check.
  test::write_hand_off_marker(config_, held.pid());
  s = run({"daemon", "restart"});
  const pid_t q = pid_in(s.stdout_text);
  EXPECT_EQ(s.stdout_text, "守护进程已重启（PID " + std::to_string(q) + "）\n") << s.stderr_text;
  EXPECT_TRUE(testing::eventually([&] { return workers_of(config_) == std::vector<pid_t>{q}; }));
  // The process named by the marker is left alone: clearing the marker must not end a program that
  // merely holds the old id.
  EXPECT_FALSE(testing::process_is_dead(held.pid()));
}

// Where there is no launchd (Linux), installing fails before it touches the running worker.
TEST_F(BackgroundE2e, InstallingWithoutLaunchctlKeepsTheRunningWorker) {
  register_device();
  fs::remove(bin_ / "launchctl");
  const auto s = run({"daemon", "start"});
  const pid_t p = pid_in(s.stdout_text);
  // An assertion that stops the test, since the checks below mean nothing unless one worker is
  // already running.
  ASSERT_EQ(workers_of(config_), std::vector<pid_t>{p}) << s.stderr_text;
  expect({"daemon", "install"}, "",
         "错误 [CLI_DAEMON_INSTALL_FAILED] 无法安装 macOS 登录自启服务\n", 2);
  EXPECT_EQ(workers_of(config_), std::vector<pid_t>{p});
  // Not even the folder for the property list is made, so the failure comes before the home is
  // changed.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

}  // namespace
}  // namespace dravon::self_host
