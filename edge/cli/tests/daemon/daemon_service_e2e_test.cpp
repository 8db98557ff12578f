// Runs the built executable's `daemon stop` and `daemon uninstall` against a fake `launchctl`
// and real processes standing for the worker.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "daemon/background_worker.hpp"
#include "daemon/device_config.hpp"
#include "daemon_fixture.hpp"
#include "task_worker_e2e_fixture.hpp"
#include "testing/fake_programs.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_checks.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::Worker;

// Gives each test a private folder with a fake launchctl, which is steered and observed through
// files beside it: "loaded" marks a loaded service, "fail-bootout" makes an unload fail, and
// "launchctl.journal" records the calls. Tests set up files in home_ and config_, run the program
// through expect(), and then look at what changed.
class DaemonServiceE2e : public test::DaemonCommandTest {
 protected:
  void SetUp() override {
    DaemonCommandTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // A copy, not a link: the fake keeps its state beside its own executable.
    fs::copy_file(testing::fake_program_path("fake_launchctl"), bin_ / "launchctl");
    // bin_ goes in front, so a search of this path meets the fake before a real launchctl and the
    // test does not touch the services of the machine it runs on.
    path_ = bin_.string() + ":" + path_;
  }

  std::vector<std::string> environment() const override {
    auto env = DaemonCommandTest::environment();
    // The extra entries are added after those of the base fixture, at the moment the environment
    // is asked for, so a test can still fill the list after SetUp.
    env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
    return env;
  }

  // Lies under the test's home, so installing or removing a definition here leaves the real
  // account's LaunchAgents folder alone.
  fs::path plist() const { return home_ / "Library/LaunchAgents/app.dravon.daemon.plist"; }
  // launchd's domain for the graphical login of a user, for example gui/501 for uid 501. The
  // unload command has to name it together with the definition.
  std::string domain() const { return "gui/" + std::to_string(::getuid()); }
  // The journal gets one line for each launchctl call, so comparing the whole text checks the
  // number and order of calls as well as their arguments. The file does not exist until the first
  // call, which is why tests that expect no call check for its absence.
  std::string journal() const { return read(bin_ / "launchctl.journal"); }
  // Both halves are needed for a running service: the definition on disk, and the fake's record
  // that it is loaded. A test that wants an installed but unloaded service writes just the
  // definition.
  void load_service() const {
    write(plist(), "<plist/>");
    write(bin_ / "loaded", plist().string());
  }

  fs::path bin_;
  std::vector<std::string> extra_environment_;
};

const std::string kNotRunning = "错误 [CLI_DAEMON_NOT_RUNNING] 守护进程未运行\n";

// The definition file decides: when it is missing, uninstall reports that nothing is installed,
// still exits with 0, and does not ask launchctl at all.
TEST_F(DaemonServiceE2e, UninstallWithoutADefinitionRunsNoLaunchctl) {
  expect({"daemon", "uninstall"}, "守护进程系统自启尚未安装\n", "", 0);
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
}

TEST_F(DaemonServiceE2e, UninstallUnloadsAndDeletesTheDefinitionAndClearsThePidFiles) {
  load_service();
  write(config_ / "device.json", test::golden("device.json"));
  write(config_ / "daemon.pid", "4242");
  write(config_ / "daemon.identity", "4242\n0.2.38\n");
  expect({"daemon", "uninstall"}, "守护进程系统自启已卸载，设备连接配置仍保留\n", "", 0);
  // A single bootout is expected. The comparison covers the whole journal, so a repeated call or a
  // query beforehand would fail it too.
  EXPECT_EQ(journal(), "bootout " + domain() + " " + plist().string() + "\n");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(config_ / "daemon.pid"));
  EXPECT_FALSE(fs::exists(config_ / "daemon.identity"));
  // Uninstalling removes the service and the traces of its process, but not the registration:
  // device.json has to survive, as the message to the user promises.
  EXPECT_TRUE(fs::exists(config_ / "device.json"));

  // An unload that fails does not keep the definition.
  write(plist(), "<plist/>");
  write(bin_ / "fail-bootout", "9");
  expect({"daemon", "uninstall"}, "守护进程系统自启已卸载，设备连接配置仍保留\n", "", 0);
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(DaemonServiceE2e, StopWithoutARecordedWorkerSignalsNothing) {
  expect({"daemon", "stop"}, "", kNotRunning, 2);
  // Each of these would be harmful or meaningless as a target. To kill(), 0 means the caller's own
  // process group and -1 means every process it may signal, while 1 is the system's first process.
  // An empty file names no process. All of them must read as no worker.
  for (const char* text : {"0", "-1", "1", ""}) {
    SCOPED_TRACE(text);
    write(config_ / "daemon.pid", text);
    expect({"daemon", "stop"}, "", kNotRunning, 2);
  }
}

TEST_F(DaemonServiceE2e, StopLeavesAnotherProgramHoldingAStalePidAlone) {
  // The pid is live but belongs to a different executable, as happens when the system hands out an
  // old worker's number again. Being alive is therefore not enough: stop must also recognise the
  // program behind the pid.
  Worker other(other_program_running());
  write(config_ / "daemon.pid", std::to_string(other.pid()));
  expect({"daemon", "stop"}, "", kNotRunning, 2);
  EXPECT_TRUE(other.alive());
}

TEST_F(DaemonServiceE2e, StopEndsTheBackgroundWorkerAndKeepsItsPidFile) {
  Worker worker(this_program_running());
  const std::string pid = std::to_string(worker.pid());
  write(config_ / "daemon.pid", pid);
  expect({"daemon", "stop"}, "守护进程已停止\n", "", 0);
  // Waits for the process to end before alive() is asked, so the check does not depend on how
  // quickly the signal takes effect.
  worker.await_end();
  EXPECT_FALSE(worker.alive());
  // The pid file stays behind with its old content. Later commands therefore have to cope with a
  // pid that no longer belongs to a worker.
  EXPECT_EQ(read(config_ / "daemon.pid"), pid);
  // No definition is installed in this test, so the worker is stopped by its pid and launchctl is
  // not called.
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
}

TEST_F(DaemonServiceE2e, StopUnloadsTheManagedServiceAndKeepsItsDefinition) {
  load_service();
  const std::string bootout = "bootout " + domain() + " " + plist().string() + "\n";
  const std::string stopped = "守护进程已停止（系统自启仍保留）\n";
  expect({"daemon", "stop"}, stopped, "", 0);
  EXPECT_EQ(journal(), bootout);
  // The unload removes the fake's marker while the definition stays on disk, so the service is
  // stopped now but still installed.
  EXPECT_FALSE(fs::exists(bin_ / "loaded"));
  EXPECT_TRUE(fs::exists(plist()));

  // Not loaded and no live worker: the failed unload has nothing to stop.
  expect({"daemon", "stop"}, stopped, "", 0);
  EXPECT_EQ(journal(), bootout + bootout);

  // A live worker that the unload did not reach is a failure.
  Worker worker(this_program_running());
  write(config_ / "daemon.pid", std::to_string(worker.pid()));
  expect({"daemon", "stop"}, "", "错误 [CLI_DAEMON_STOP_FAILED] 无法停止 macOS 守护进程\n", 2);
  // Remembers the calls made so far. The next stop must add none, which shows that it took the
  // path by pid instead of unloading.
  const std::string unloads = journal();

  // A definition the desktop application owns is not the managed service: the worker is stopped
  // by its pid.
  write(config_ / "device.json", test::golden("device.json"));  // desktopManaged: true
  expect({"daemon", "stop"}, "守护进程已停止\n", "", 0);
  worker.await_end();
  EXPECT_EQ(journal(), unloads);
  // The worker is gone but its pid file is still there, and the definition still exists. Neither
  // makes the command report a running daemon.
  expect({"daemon", "stop"}, "", kNotRunning, 2);
}

using ForcedStopE2e = WorkerE2e;

// A worker that TERM does not end is killed once the grace has passed (a short one keeps the test
// short), and the stop says so, plainly and in the JSON envelope alike, with what the kill leaves:
// the leases the worker held come back only as they expire. A restart says it of the old worker,
// and so does a start that found the worker stopping and waited for it; the log keeps a line of
// it, which the killed worker could not write.
TEST_F(ForcedStopE2e, AStopOrRestartThatHadToKillTheWorkerSaysSo) {
  write_device();
  const std::string killed = "未能及时退出，已被强制停止；它未释放的租约将在平台的租约到期时收回";
  struct Case {
    const char* name;
    Args args;
    const char* replaced;  // how a new worker is named; nothing for a stop
  };
  const Case cases[] = {
      {"stop", {"daemon", "stop"}, nullptr},
      {"stop, JSON", {"--output", "json", "daemon", "stop"}, nullptr},
      {"restart", {"daemon", "restart"}, "守护进程已重启（PID "},
      {"restart, JSON", {"--output", "json", "daemon", "restart"}, "守护进程已重启（PID "},
      {"start while stopping", {"daemon", "start"}, "守护进程已启动（PID "},
  };
  // Each round starts its own stubborn worker, so the five cases do not depend on one another
  // except for the shared log, which is searched by the pid of the round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's ignored TERM survives the exec into this program.
    ChildCommand command = this_program_running();
    // Turns "program args" into /bin/sh -c "trap '' TERM; exec ..." program args. With -c, the
    // first word after the script becomes $0 and the rest become $@, so the shell replaces itself
    // with the original command line and keeps the same pid.
    command.arguments.insert(command.arguments.begin(),
                             {"-c", "trap '' TERM; exec \"$0\" \"$@\"", command.program});
    command.program = "/bin/sh";
    Worker stubborn(command);
    // Until the exec has happened, the pid still runs /bin/sh, and stop would take it for another
    // program and leave it alone. The test has to wait for the executable to change before it
    // records the pid.
    ASSERT_TRUE(testing::eventually([&] {
      const auto path = os::executable_path_of(stubborn.pid());
      return path && fs::equivalent(*path, dravon::testing::dravon_program_path());
    }));
    write(config_ / "daemon.pid", std::to_string(stubborn.pid()));
    // Records the worker as already stopping: its pid on the first line and its start time on the
    // second. The pair identifies the process even if the pid is used again. The "start while
    // stopping" case needs it, since a plain start has to find a worker on its way out.
    write(config_ / "daemon.stopping",
          std::to_string(stubborn.pid()) + "\n" +
              std::to_string(os::process_status(stubborn.pid())->start_time) + "\n");

    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = c.args;
    request.env = environment();
    request.env.push_back(std::string(kStopGraceVariable) + "=300");
    const auto r = testing::run_process(request);
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
    stubborn.await_end();
    // Ending by SIGKILL proves that TERM really was ignored and that the grace ran out. A normal
    // exit or an end by TERM would mean the case had not been tested.
    EXPECT_TRUE(WIFSIGNALED(stubborn.status()) && WTERMSIG(stubborn.status()) == SIGKILL)
        << stubborn.status();

    std::string message = r.stdout_text;
    if (c.args.front() == "--output") {
      // With exceptions switched off, text that is not JSON gives a discarded value, which is not
      // an object, so the assertion below fails and prints the output instead of the test
      // throwing.
      const auto envelope = nlohmann::json::parse(r.stdout_text, nullptr, false);
      ASSERT_TRUE(envelope.is_object()) << r.stdout_text;
      EXPECT_EQ(envelope.value("ok", false), true);
      // The plain output ends in a newline and the message in the envelope does not. Adding one
      // lets both forms share the comparisons below.
      message = envelope["data"].value("message", "") + "\n";
    }
    if (c.replaced != nullptr) {
      const std::string replaced = c.replaced;
      ASSERT_TRUE(message.starts_with(replaced)) << message;
      // stoi stops at the first character that is not a digit, so "4321），旧…" gives 4321. The
      // complete message is then rebuilt from this number and compared, which also catches stray
      // text around it.
      const pid_t worker = std::stoi(message.substr(replaced.size()));
      EXPECT_EQ(message, replaced + std::to_string(worker) + "），旧守护进程" + killed + "\n");
      // The command left a new worker running in the background. It is killed and waited for here,
      // so it does not outlive the test or get in the way of the next round.
      EXPECT_TRUE(signal_process(worker, SIGKILL).has_value());
      EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(worker); }));
    } else {
      EXPECT_EQ(message, "守护进程" + killed + "\n");
    }
    const auto messages = log_messages();
    // Looks for the line with this round's pid, because the log also holds the lines of earlier
    // rounds.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "守护进程（PID " + std::to_string(stubborn.pid()) + "）" + killed),
              messages.end());
  }
}

// Adds an HTTP server to the service fixture. A test queues the answers it wants, runs disconnect,
// and then reads from server_ which requests arrived.
class DisconnectE2e : public DaemonServiceE2e {
 protected:
  static constexpr const char* kRunner = "0190a5b0-0000-7000-8000-000000000003";

  // Writes a complete device configuration whose addresses point at the local test server, so the
  // deregistration ends up there. It goes through encode_device_config and so has the form that
  // the program itself writes.
  void register_device() const {
    DeviceConfig config;
    config.server_url = server_.base_url();
    config.app_url = server_.base_url();
    config.tenant_id = "0190a5b0-0000-7000-8000-000000000001";
    config.workspace_id = "0190a5b0-0000-7000-8000-000000000002";
    config.runner_id = kRunner;
    config.runner_secret = "rs_secret";
    config.device_fingerprint = "dravon-device-v2-0190a5b000007000800000000000000a";
    config.device_public_key = "dravon-device-public-v1:" + config.device_fingerprint;
    write(config_ / "device.json", encode_device_config(config).value());
  }

  testing::HttpTestServer server_;
};

TEST_F(DisconnectE2e, DeregistersAndDeletesTheDeviceConfigurationButKeepsTheService) {
  register_device();
  write(plist(), "<plist/>");
  server_.enqueue(testing::ScriptedResponse::no_content());
  expect({"daemon", "disconnect"}, "电脑宿主已注销\n", "", 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "DELETE");
  // The runner id from the configuration goes into the path and the secret into a header. Both
  // must match what register_device() wrote.
  EXPECT_EQ(requests[0].target, std::string("/v1/runner-devices/") + kRunner);
  EXPECT_EQ(requests[0].header("X-Dravon-Runner-Secret"), "rs_secret");
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
  EXPECT_TRUE(fs::exists(plist()));
  // The definition is present, yet launchctl must not be called: disconnecting ends the
  // registration of the device and leaves the installed service alone.
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
}

TEST_F(DisconnectE2e, StopsTheRunningWorkerFirst) {
  register_device();
  Worker worker(this_program_running());
  write(config_ / "daemon.pid", std::to_string(worker.pid()));
  server_.enqueue(testing::ScriptedResponse::no_content());
  expect({"daemon", "disconnect"}, "电脑宿主已注销\n", "", 0);
  worker.await_end();
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

TEST_F(DisconnectE2e, AFailedDeregistrationKeepsTheDeviceConfiguration) {
  const std::string problem =
      R"({"type":"t","title":"t","status":404,"retryable":false,"traceId":"x","code":"RUNNER_NOT_FOUND"})";
  // Exit code 1 means that the server answered and refused; 2 means that no answer came. The
  // server's own code is passed on when the body is a readable problem with an identifier as its
  // code. Plain text, a code with blanks or invalid UTF-8 all lead to the general
  // CLI_REMOTE_FAILURE.
  const struct {
    const char* name;
    testing::ScriptedResponse answer;
    std::string err;
    int exit;
  } cases[] = {
      {"problem", testing::ScriptedResponse::json(404, problem),
       "错误 [RUNNER_NOT_FOUND] 服务端拒绝了请求\n", 1},
      {"unreadable error", testing::ScriptedResponse::text(502, "bad gateway"),
       "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n", 1},
      {"a code that is no identifier",
       testing::ScriptedResponse::json(
           404,
           R"({"type":"t","title":"t","status":404,"retryable":false,"traceId":"x","code":"runner not found"})"),
       "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n", 1},
      {"a problem that is not UTF-8",
       testing::ScriptedResponse::json(
           404,
           "{\"type\":\"t\xff\",\"title\":\"t\",\"status\":404,\"retryable\":false,\"traceId\":"
           "\"x\",\"code\":\"RUNNER_NOT_FOUND\"}"),
       "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n", 1},
      {"no answer", testing::ScriptedResponse::close_without_answer(),
       "错误 [CLI_HTTP_REQUEST_FAILED] 无法连接 Dravon 服务\n", 2},
  };
  register_device();
  const std::string before = read(config_ / "device.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.answer);
    expect({"daemon", "disconnect"}, "", c.err, c.exit);
    // Compares the whole text, so a file that was rewritten with changes would fail as well as a
    // deleted one. Without the file, the user could not try the deregistration again.
    EXPECT_EQ(read(config_ / "device.json"), before);
  }
}

TEST_F(DisconnectE2e, AHelpWordAfterAnActionActsOnNothing) {
  register_device();
  load_service();
  // A live worker, a loaded service and a registered device are all in place, so an action that
  // ran in spite of the help word would leave a visible trace in one of the checks at the end.
  Worker worker(this_program_running());
  write(config_ / "daemon.pid", std::to_string(worker.pid()));
  const std::string device = read(config_ / "device.json");
  const Args lines[] = {
      {"daemon", "disconnect", "--help"}, {"daemon", "stop", "-h"},
      {"daemon", "restart", "--help"},    {"daemon", "uninstall", "--yes", "--help"},
      {"daemon", "install", "-h"},        {"--output", "json", "daemon", "disconnect", "-h"},
  };
  for (const Args& line : lines) {
    SCOPED_TRACE(line[1] + " " + line[2]);
    // The action's help: none of these takes an argument or an option.
    const std::string action = line[0] == "--output" ? line[3] : line[1];
    expect(line, "daemon " + action + "：本地守护进程\n参数：无\n选项：无\n", "", 0);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read(config_ / "device.json"), device);
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(fs::exists(bin_ / "loaded"));
  EXPECT_FALSE(fs::exists(bin_ / "launchctl.journal"));
  EXPECT_TRUE(worker.alive());
}

TEST_F(DisconnectE2e, WithoutADeviceConfigurationNothingIsSent) {
  expect({"daemon", "disconnect"}, "",
         "错误 [CLI_DEVICE_NOT_CONFIGURED] 请先运行 setup self-host\n", 2);
  // Without a configuration there is no server address or runner id to use, so the command has to
  // fail before any request is made.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace dravon::self_host
