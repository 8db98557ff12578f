// Runs the built executable's `setup self-host` against a loopback platform.
#include <gtest/gtest.h>

#include <atomic>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "daemon/device_config.hpp"
#include "daemon/device_setup.hpp"
#include "daemon_fixture.hpp"
#include "testing/fake_programs.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using test::kRunner;
using test::kTenant;
using test::kWorkspace;
// The third group starts with 7, so this is a well-formed version-7 id. Tests that use it
// therefore get past the id format check and fail or pass on membership, which `../x` in other
// tests would not.
constexpr const char* kOtherWorkspace = "0190a5b0-0000-7000-8000-000000000009";

// A test queues the platform's answers, runs the program as a child process, then inspects
// `server_.requests()` and `config_ / "device.json"`. Answers are used up in the order they were
// queued, while recorded requests pile up for the whole test. A test with several runs must
// therefore index past the earlier requests or subtract a count taken beforehand.
class SetupE2e : public test::DaemonCommandTest {
 protected:
  testing::ProcessResult setup(const Args& extra) const {
    // The surplus slashes are deliberate: tests that go through here also exercise trimming, since
    // the saved URLs are later compared with the bare `base_url()`.
    return setup_at(server_.base_url() + "//", server_.base_url() + "/", extra);
  }
  // The default `command` suits most tests; `daemon login` can be passed instead because it takes
  // the same URL options. `env_` is read at the moment of the call, so a change made between two
  // runs reaches the second.
  testing::ProcessResult setup_at(const std::string& server, const std::string& app,
                                  const Args& extra,
                                  const Args& command = {"setup", "self-host"}) const {
    Args args = command;
    args.insert(args.end(), {"--server-url", server, "--app-url", app});
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = args;
    request.env = environment();
    request.env.insert(request.env.end(), env_.begin(), env_.end());
    auto result = testing::run_process(request);
    // An ASSERT cannot stand here, because gtest's fatal checks return without a value and this
    // function returns a result.
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // `body` is pasted between the brackets as it is: an empty string gives an empty list, and a
  // caller with several entries must put the commas in itself.
  static std::string memberships(const std::string& body) {
    return R"({"recent":[],"memberships":[)" + body + "]}";
  }
  // The id is inserted without any check, which lets a test list a malformed one such as `../x`.
  static std::string membership(const std::string& workspace) {
    return R"({"id":"m","workspaceId":")" + workspace + R"(","role":"OWNER","version":1})";
  }

  // The workspace id is fixed and the tenant varies, because the tenant in this answer is what the
  // registration path is built from.
  static std::string workspace_record(const std::string& tenant) {
    return std::string(R"({"id":")") + kWorkspace + R"(","tenantId":")" + tenant +
           R"(","version":1,"name":"w","slug":"w","workItemPrefix":"W","description":"","agentContext":""})";
  }

  // The three answers of a registration that goes through.
  void script_platform(const std::string& listed) {
    // The order is the program's own request order: memberships, then the chosen workspace, then
    // the registration. Swapping two would hand a step a record of the wrong shape. A second
    // successful setup in the same test needs this method called again.
    server_.enqueue(testing::ScriptedResponse::json(200, listed));
    server_.enqueue(testing::ScriptedResponse::json(200, workspace_record(kTenant)));
    // The credential's `runnerId` differs from `runner.id` on purpose. A saved `runner_id` equal
    // to `kRunner` then proves it was taken from the runner record and not from the credential.
    server_.enqueue(testing::ScriptedResponse::json(
        200,
        std::string(R"({"runner":{"id":")") + kRunner + R"(","tenantId":")" + kTenant +
            R"(","workspaceId":")" + kWorkspace +
            R"(","ownerActorId":"a","deviceName":"d","remark":"","version":"v","timezone":"UTC","totalSlots":20,"availableSlots":20,"status":"ONLINE","detectedTools":[],"credentialGeneration":1,"registeredAt":"2026-01-01T00:00:00Z","versionNumber":1},"credential":{"runnerId":"ignored","secret":"rs_new"},"rotated":false})"));
  }

  testing::HttpTestServer server_;
  // This value is what the registration sends as `deviceName`, so the name does not depend on the
  // machine running the tests.
  std::vector<std::string> env_ = {"COMPUTERNAME=build-mac"};
};

TEST_F(SetupE2e, ADesktopManagedDeviceIsRegisteredAndRecorded) {
  // The explicit plus sign is accepted as part of the number: `+7` must arrive as `totalSlots` 7.
  env_.push_back("DRAVON_RUNNER_MAX_CONCURRENT=+7");
  script_platform(memberships(membership(kWorkspace)));
  const auto r = setup({"--token", "user-token", "--desktop-managed", "--output", "json"});
  // The server is plain http on loopback, so an empty stderr also shows that the
  // unencrypted-address warning is not raised for a loopback host.
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text,
            "{\"data\":{\"message\":\"电脑已注册，等待桌面应用启动宿主程序\"},\"ok\":true,"
            "\"schema\":\"dravon.cli.v1\"}\n");

  const auto requests = server_.requests();
  // Fatal, because the indexing below would run past the end if a request were absent.
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& request : requests)
    EXPECT_EQ(request.header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[1].target, std::string("/v1/workspaces/") + kWorkspace);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, std::string("/v1/tenants/") + kTenant + "/workspaces/" +
                                    kWorkspace + "/runners:register");
  const auto body = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(body["deviceName"], "build-mac");
  EXPECT_EQ(body["totalSlots"], 7);
  EXPECT_EQ(body["desktopManaged"], false);  // follows the launcher, not the option
  EXPECT_TRUE(body["legacyDeviceKeyFingerprints"].is_array());
  // The fingerprint is derived from the machine, so its value cannot be written down here. The
  // test pins its prefix, then reuses the received text to check the public key, the saved file
  // and the second registration.
  const std::string fingerprint = body["deviceKeyFingerprint"];
  EXPECT_TRUE(fingerprint.starts_with("dravon-device-v2-"));
  EXPECT_EQ(body["devicePublicKey"], "dravon-device-public-v1:" + fingerprint);

  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  // Setup was given `base_url() + "//"` and `base_url() + "/"`; both must be stored without the
  // trailing slashes.
  EXPECT_EQ(config->server_url, server_.base_url());
  EXPECT_EQ(config->app_url, server_.base_url());
  EXPECT_EQ(config->tenant_id, kTenant);
  EXPECT_EQ(config->workspace_id, kWorkspace);
  EXPECT_EQ(config->runner_id, kRunner);
  EXPECT_EQ(config->runner_secret, "rs_new");
  EXPECT_EQ(config->device_fingerprint, fingerprint);
  // The file records the `--desktop-managed` option, while the request body above carried false
  // because no desktop launched the program. The two values share a name but have different
  // sources.
  EXPECT_TRUE(config->desktop_managed);
  // Masking with `perms::all` leaves out bits beyond it, so the comparison is with mode 0600
  // exactly: the file holds the runner secret.
  EXPECT_EQ(fs::status(config_ / "device.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Setting up again keeps the machine id, so the platform sees the same device.
  script_platform(memberships(membership(kWorkspace)));
  EXPECT_EQ(setup({"--token", "user-token", "--desktop-managed"}).exit_code, 0);
  ASSERT_EQ(server_.requests().size(), 6U);
  // Index 5 is the second registration: three requests from the first run, then list, workspace
  // and register at 3, 4 and 5.
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[5].body)["deviceKeyFingerprint"], fingerprint);
}

// An existing file keeps its mode when it is merely rewritten, so creating new files as 0600 would
// not be enough to pass this. The test sees the end state: the new secret is present and the mode
// has been narrowed from 0644 to 0600.
TEST_F(SetupE2e, AWorldReadableDeviceFileIsMadePrivateBeforeTheSecretGoesIn) {
  fs::create_directories(config_);
  // An empty object holds none of the device's fields, and setup must still go ahead and replace
  // it.
  write(config_ / "device.json", "{}");
  fs::permissions(config_ / "device.json", fs::perms(0644));
  script_platform(memberships(membership(kWorkspace)));
  const auto r = setup({"--token", "user-token", "--desktop-managed"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(decode_device_config(read(config_ / "device.json"))->runner_secret, "rs_new");
  EXPECT_EQ(fs::status(config_ / "device.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SetupE2e, PlainHttpToARemoteHostWarnsOnceAndStillRegisters) {
  // The platform is reached under a DNS name through the loopback server acting as HTTP proxy.
  env_.push_back("http_proxy=" + server_.base_url());
  script_platform(memberships(membership(kWorkspace)));
  // Neither name has to resolve, because the client hands the whole request to the proxy.
  const auto r = setup_at("http://runner.example", "https://app.example",
                          {"--token", "user-token", "--desktop-managed"});
  EXPECT_EQ(r.exit_code, 0);
  // Without `--output json` the same message is printed as a bare line, with no envelope.
  EXPECT_EQ(r.stdout_text, "电脑已注册，等待桌面应用启动宿主程序\n");
  // The whole of stderr is compared, so a second copy of the warning would fail the test.
  EXPECT_EQ(r.stderr_text, "警告：服务地址使用未加密的 http://，Runner 密钥将以明文在网络上传输\n");
  ASSERT_EQ(server_.requests().size(), 3U);
  // A request sent to an HTTP proxy names the full URL in its target, not just the path. That is
  // how the test can tell which host the program meant to reach.
  EXPECT_TRUE(server_.requests()[2].target.starts_with("http://runner.example/v1/tenants/"));
  EXPECT_EQ(decode_device_config(read(config_ / "device.json"))->server_url,
            "http://runner.example");
}

// This takes the installing path, without `--desktop-managed`, and gets its token from the
// environment. Registration and saving come before the service installation, so a failed
// installation still exits with 2 but leaves a usable `device.json`.
TEST_F(SetupE2e, AnInstallingSetupKeepsTheDeviceWhenTheServiceCannotBeLoaded) {
  // A hand-off file with no live host behind it does not block setup; it is removed along the way.
  // With a live host the outcome is the opposite, as
  // `ALiveHandOffHostKeepsTheDeviceFromBeingSetUpAgain` shows.
  write(config_ / "daemon.runtime-v2.json", "{}");
  // The capitalised spelling counts as the desktop, and only then is the desktop's token used. A
  // value with a leading space is turned down in `UnusableInvocationsFailBeforeAnyRequest`.
  env_.push_back("DRAVON_LAUNCHED_BY=Desktop");
  env_.push_back("DRAVON_DESKTOP_ACCESS_TOKEN=from-desktop");
  script_platform(memberships(membership(kWorkspace)));
  // No `launchctl` on PATH: the steps already done stay done.
  const auto r = setup({"--non-interactive"});
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "错误 [CLI_DAEMON_INSTALL_FAILED] 无法安装 macOS 登录自启服务\n");
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(server_.requests().size(), 3U);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer from-desktop");
  // Here the launcher is the desktop but the option is absent, the reverse of the first test: the
  // request says true and the saved file says false.
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[2].body)["desktopManaged"], true);
  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->desktop_managed);
  EXPECT_FALSE(fs::exists(config_ / "daemon.runtime-v2.json"));
}

TEST_F(SetupE2e, AFailedServiceInstallationLeavesNoDefinitionBehind) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // A copy, not a link: the fake keeps its state beside its own executable.
  fs::copy_file(testing::fake_program_path("fake_launchctl"), bin / "launchctl");
  // The file lies beside the fake, so it matters just in the second case, whose PATH contains
  // `bin`.
  write(bin / "fail-bootstrap", "5");
  const fs::path plist = home_ / "Library/LaunchAgents/app.dravon.daemon.plist";
  // The order of the cases matters. The first checks that `Library` does not exist under the home
  // folder, which could no longer be relied on once the second case has got as far as launchctl.
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"no launchctl on PATH", "/usr/bin:/bin"},
      {"launchctl refuses to load the service", bin.string() + ":/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = c.path;
    // Without this, the second case could pass on the file that the first one saved.
    fs::remove(config_ / "device.json");
    script_platform(memberships(membership(kWorkspace)));
    const auto r = setup({"--token", "user-token"});
    EXPECT_EQ(r.stderr_text, "错误 [CLI_DAEMON_INSTALL_FAILED] 无法安装 macOS 登录自启服务\n");
    EXPECT_EQ(r.exit_code, 2);
    const auto config = decode_device_config(read(config_ / "device.json"));
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->desktop_managed);
    // The definition must be gone after a refused load; left in place, launchd could pick it up at
    // the next login although setup reported failure.
    EXPECT_FALSE(fs::exists(plist));
    // The status command confirms the same from the user's side: not running, and not installed
    // for start at login.
    expect({"daemon", "status"}, "守护进程未运行（未安装系统自启）\n", "", 0);
    // The machine id is every platform's; launchd's folders are not made where it is missing.
    EXPECT_TRUE(fs::exists(home_ / ".dravon/daemon.id"));
    if (c.path == "/usr/bin:/bin") {
      EXPECT_FALSE(fs::exists(home_ / "Library"));
    }
  }
  // This guards against a hollow pass: it shows that the second case really reached the fake and
  // failed at the load step, not earlier.
  EXPECT_NE(read(bin / "launchctl.journal").find("bootstrap gui/"), std::string::npos);
}

TEST_F(SetupE2e, UnusableInvocationsFailBeforeAnyRequest) {
  // Each case is a full command line, since some leave out an option that `setup()` would add. The
  // `neither URL` case also fixes the order of checks, with the server reported first. Blank
  // values count as absent: `--app-url " "` gives the same error as no option at all.
  const struct {
    const char* name;
    Args args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"no server",
       {"setup", "self-host", "--app-url", "http://127.0.0.1:1"},
       {},
       "错误 [CLI_OPTION_REQUIRED] 缺少 --server-url\n"},
      {"blank app",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url", " "},
       {},
       "错误 [CLI_OPTION_REQUIRED] 缺少 --app-url\n"},
      {"server with a path",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1/api", "--app-url",
        "http://127.0.0.1:1"},
       {},
       "错误 [CLI_SERVER_URL_INVALID] 服务地址不符合安全策略\n"},
      {"app with a query",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1?x=1"},
       {},
       "错误 [CLI_APP_URL_INVALID] 应用地址不符合安全策略\n"},
      {"blank token",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1", "--token", " ", "--non-interactive"},
       {},
       "错误 [CLI_TOKEN_REQUIRED] 无交互模式必须提供 --token\n"},
      {"neither URL", {"setup", "self-host"}, {}, "错误 [CLI_OPTION_REQUIRED] 缺少 --server-url\n"},
      {"server with user information",
       {"setup", "self-host", "--server-url", "http://u:p@127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1"},
       {},
       "错误 [CLI_SERVER_URL_INVALID] 服务地址不符合安全策略\n"},
      {"server with a backslash",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1\\", "--app-url",
        "http://127.0.0.1:1"},
       {},
       "错误 [CLI_SERVER_URL_INVALID] 服务地址不符合安全策略\n"},
      {"server with a space",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1 /", "--app-url",
        "http://127.0.0.1:1"},
       {},
       "错误 [CLI_SERVER_URL_INVALID] 服务地址不符合安全策略\n"},
      {"app with a path",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1/app/"},
       {},
       "错误 [CLI_APP_URL_INVALID] 应用地址不符合安全策略\n"},
      {"app with user information",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://u@127.0.0.1:1"},
       {},
       "错误 [CLI_APP_URL_INVALID] 应用地址不符合安全策略\n"},
      {"desktop token without the desktop",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1", "--non-interactive"},
       {"DRAVON_DESKTOP_ACCESS_TOKEN=t", "DRAVON_LAUNCHED_BY= desktop"},
       "错误 [CLI_TOKEN_REQUIRED] 无交互模式必须提供 --token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessRequest request;
    // The request is built by hand because `setup_at` would append both URL options to whatever
    // the case gives.
    request.executable = dravon::testing::dravon_program_path();
    request.args = c.args;
    request.env = environment();
    request.env.insert(request.env.end(), c.env.begin(), c.env.end());
    const auto r = testing::run_process(request);
    EXPECT_EQ(r.stdout_text, "");
    // The URLs point at port 1 and not at `server_`, so there is no request count to look at. The
    // exact error text stands in for it: an attempted connection would be reported with a
    // different code.
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, 2);
  }
  // One check after the loop is enough, because none of the cases may create the file.
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

// Each case stops the setup at a given step. The length of `answers` picks the step: one ends at
// the membership list, two at the workspace, three at the registration.
TEST_F(SetupE2e, PlatformAnswersThatEndTheSetupLeaveNoDeviceFile) {
  using testing::ScriptedResponse;
  // `ANY_CODE` means nothing to the program. It must come out unchanged inside the brackets of the
  // error line, as `refused` expects.
  const ScriptedResponse problem = ScriptedResponse::json(
      409,
      R"({"type":"t","title":"t","status":409,"retryable":false,"traceId":"x","code":"ANY_CODE"})");
  const ScriptedResponse listed = ScriptedResponse::json(200, memberships(membership(kWorkspace)));
  const ScriptedResponse workspace = ScriptedResponse::json(200, workspace_record(kTenant));
  const std::string refused = "错误 [ANY_CODE] 服务端拒绝了请求\n";
  const std::string unreachable = "错误 [CLI_HTTP_REQUEST_FAILED] 无法连接 Dravon 服务\n";
  const std::string unreadable = "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n";
  // The listed ids are checked before they become part of a request path. With `../x` as the
  // workspace id the run stops after the list, and with `../x` as the tenant id it stops before
  // the registration.
  const std::string invalid_id = "错误 [CLI_UUID_INVALID] 服务端返回的标识无效\n";
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;
    Args extra;
    std::string err;
    // In these cases 1 goes with an answer that refuses or cannot be read, and 2 with an error the
    // program raises itself, such as no connection, no usable workspace or an invalid id.
    int exit;
  } cases[] = {
      {"list refused", {problem}, {}, refused, 1},
      {"list unanswered", {ScriptedResponse::close_without_answer()}, {}, unreachable, 2},
      {"list not a record", {ScriptedResponse::json(200, R"({"recent":[]})")}, {}, unreadable, 1},
      {"list refused without a problem",
       {ScriptedResponse::text(403, "Forbidden")},
       {},
       unreadable,
       1},
      {"no workspace at all",
       {ScriptedResponse::json(200, memberships(""))},
       {},
       "错误 [CLI_WORKSPACE_REQUIRED] 账号还没有可连接的工作区\n",
       2},
      {"requested workspace listed nowhere",
       {listed},
       {"--workspace-id", kOtherWorkspace},
       "错误 [CLI_WORKSPACE_FORBIDDEN] 指定工作区不属于当前账号\n",
       2},
      {"listed workspace id not a version-7 id",
       {ScriptedResponse::json(200, memberships(membership("../x")))},
       {},
       invalid_id,
       2},
      {"workspace refused", {listed, problem}, {}, refused, 1},
      {"workspace without its tenant",
       {listed, ScriptedResponse::json(
                    200, R"({"id":"w","version":1,"name":"w","slug":"w","workItemPrefix":"W",)"
                         R"("description":"","agentContext":""})")},
       {},
       unreadable,
       1},
      {"tenant id not a version-7 id",
       {listed, ScriptedResponse::json(200, workspace_record("../x"))},
       {},
       invalid_id,
       2},
      {"registration refused", {listed, workspace, problem}, {}, refused, 1},
      {"registration unanswered",
       {listed, workspace, ScriptedResponse::close_without_answer()},
       {},
       unreachable,
       2},
      {"registration without a credential",
       {listed, workspace, ScriptedResponse::json(200, R"({"runner":{"id":"r"},"rotated":false})")},
       {},
       unreadable,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& answer : c.answers) server_.enqueue(answer);
    // Requests from earlier cases stay recorded, so the count is taken as a difference.
    const std::size_t before = server_.requests().size();
    Args args = {"--token", "t", "--desktop-managed"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = setup(args);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, c.exit);
    // Each answer was asked for, and nothing after the one that ended the setup.
    EXPECT_EQ(server_.requests().size() - before, c.answers.size());
    // Checked inside the loop so that a failure names the case that left the file.
    EXPECT_FALSE(fs::exists(config_ / "device.json"));
  }
}

// A problem's code is the platform's word only when it is one: upper-case letters, digits and "_".
// Any other code, and an answer whose body is not UTF-8, is an answer the program cannot read, as
// the platform commands take it; a code passed on as it came could be any text.
TEST_F(SetupE2e, AProblemCodeThatIsNoIdentifierIsAnAnswerTheProgramCannotRead) {
  using testing::ScriptedResponse;
  const auto problem = [](const std::string& code) {
    // `dump()` quotes and escapes the code, so even the escape byte travels as valid JSON. The
    // answer stays well formed, and the code's own text is the sole reason for rejecting it.
    return ScriptedResponse::json(409, R"({"type":"t","title":"t","status":409,"retryable":false,)"
                                       R"("traceId":"x","code":)" +
                                           nlohmann::json(code).dump() + "}");
  };
  const std::string unreadable = "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n";
  const struct {
    const char* name;
    // The non-UTF-8 case has status 200 and an empty membership list. Had its body been accepted,
    // the run would have ended with `CLI_WORKSPACE_REQUIRED` and exit 2, so the expected error
    // shows that the body itself was rejected.
    ScriptedResponse answer;
    std::string err;
  } cases[] = {
      {"lower case", problem("lower_conflict"), unreadable},
      {"a space", problem("RUNNER CONFLICT"), unreadable},
      {"an escape sequence", problem("RUNNER_CONFLICT\x1b[2J"), unreadable},
      {"empty", problem(""), unreadable},
      {"a body that is not UTF-8",
       ScriptedResponse::json(200, "{\"recent\":[],\"memberships\":[],\"x\":\"\xff\"}"),
       unreadable},
      {"an identifier", problem("RUNNER_CONFLICT"), "错误 [RUNNER_CONFLICT] 服务端拒绝了请求\n"},
  };
  // Both commands go through the same cases, so a difference in how they read problems would show
  // up here.
  for (const Args& command : {Args{"setup", "self-host"}, Args{"daemon", "login"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command[0] + " " + c.name);
      server_.enqueue(c.answer);
      const auto r = setup_at(server_.base_url(), server_.base_url(),
                              {"--token", "t", "--desktop-managed"}, command);
      EXPECT_EQ(r.stdout_text, "");
      EXPECT_EQ(r.stderr_text, c.err);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_FALSE(fs::exists(config_ / "device.json"));
    }
  }
}

// The global --workspace (or --tenant) names the workspace when --workspace-id is not given;
// the account's default is never taken in its place.
TEST_F(SetupE2e, TheGlobalWorkspaceOptionChoosesTheWorkspace) {
  // The wanted workspace is listed second. A program that ignored the option and took the first
  // entry would ask for `kOtherWorkspace` and fail the target check below.
  const std::string listed =
      memberships(membership(kOtherWorkspace) + "," + membership(kWorkspace));
  for (const char* global : {"--workspace", "--tenant"}) {
    SCOPED_TRACE(global);
    const std::size_t before = server_.requests().size();
    script_platform(listed);
    const auto r = setup({"--token", "t", "--desktop-managed", global, kWorkspace});
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 3U);
    // `before` is the list request, so `before + 1` is the workspace request.
    EXPECT_EQ(requests[before + 1].target, std::string("/v1/workspaces/") + kWorkspace);
  }

  // One not in the account's list is refused, not replaced by the default.
  server_.enqueue(testing::ScriptedResponse::json(200, memberships(membership(kWorkspace))));
  // A single answer is queued, because the run must stop once the list has been read.
  const auto elsewhere =
      setup({"--token", "t", "--desktop-managed", "--workspace", kOtherWorkspace});
  EXPECT_EQ(elsewhere.stderr_text, "错误 [CLI_WORKSPACE_FORBIDDEN] 指定工作区不属于当前账号\n");
  EXPECT_EQ(elsewhere.exit_code, 2);

  // Two that differ are refused before anything is sent.
  const std::size_t before = server_.requests().size();
  const auto both = setup({"--token", "t", "--desktop-managed", "--workspace-id", kWorkspace,
                           "--tenant", kOtherWorkspace});
  // Only the option's name is looked for, which leaves the wording of the message free to change.
  EXPECT_NE(both.stderr_text.find("--workspace-id"), std::string::npos) << both.stderr_text;
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(server_.requests().size(), before);
}

// A registration whose runner secret cannot be saved would leave the platform a device nobody
// can run: the configuration folder is checked before anything is sent.
TEST_F(SetupE2e, AnUnusableConfigurationFolderStopsTheSetupBeforeAnyRequest) {
  // A regular file sits where the folder belongs, so the folder can be neither used nor created.
  write(config_, "not a folder");
  // The two argument lists cover the desktop-managed path and the installing path; both must check
  // the folder first.
  for (const Args& extra : {Args{"--token", "t", "--desktop-managed"}, Args{"--token", "t"}}) {
    const auto r = setup(extra);
    EXPECT_NE(r.stderr_text.find("CLI_CONFIG_DIRECTORY_FAILED"), std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(r.exit_code, 2);
  }
  // Nor does the browser authorisation begin.
  const auto browser = setup({});
  EXPECT_NE(browser.stderr_text.find("CLI_CONFIG_DIRECTORY_FAILED"), std::string::npos);
  // Nothing was queued and nothing may arrive, so this one check covers the three runs above.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SetupE2e, ALiveHandOffHostKeepsTheDeviceFromBeingSetUpAgain) {
  // The process is held in a local so that it outlives the setup call; the refusal depends on the
  // host being alive.
  const ChildProcess host = test::live_hand_off_host(config_);
  const auto r = setup({"--token", "t"});
  EXPECT_EQ(r.stderr_text,
            "错误 [CLI_RUNTIME_HANDOFF_ACTIVE] Requester Runtime V2 "
            "宿主仍在运行，请先停止后再重新配置 V1\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(server_.requests().empty());
  // The live host's file must survive the refusal, unlike the stale one that setup deletes.
  EXPECT_TRUE(fs::exists(config_ / "daemon.runtime-v2.json"));
}

TEST_F(SetupE2e, ALongDeviceNameIsCutBeforeItIsSent) {
  std::string name;
  // The character takes three bytes in UTF-8, so the name is 130 characters and 390 bytes. The
  // expected result is 120 characters, or 360 bytes, which shows that the limit does not count
  // bytes and that no character is split.
  for (int i = 0; i < 130; ++i) name += "电";
  // Assignment replaces the default entry; appending would leave two values for `COMPUTERNAME`.
  env_ = {"COMPUTERNAME=" + name};
  script_platform(memberships(membership(kWorkspace)));
  ASSERT_EQ(setup({"--token", "t", "--desktop-managed"}).exit_code, 0);
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "电";
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[2].body)["deviceName"], cut);
}

TEST_F(SetupE2e, BrowserAuthorisationShowsTheCodeAndRegistersWithTheApprovedSession) {
  // No `open` on PATH: the printed address is what the user follows.
  path_ = (root_ / "empty-bin").string();
  fs::create_directories(path_);
  // The user code mixes a space, a slash and a two-byte letter, so the printed address shows the
  // encoding at work: `a b/é` becomes `a%20b%2F%C3%A9`.
  const std::string challenge =
      R"({"id":"c","mode":"interactive","deviceSecret":"ds","userCode":"a b/é","expiresAt":"x","version":1})";
  const std::string problem =
      R"({"type":"t","title":"t","status":500,"retryable":true,"traceId":"x","code":"BUSY"})";

  server_.enqueue(testing::ScriptedResponse::json(200, challenge));
  // An authorised status without a session gives no token to use, and it ends the wait at once
  // with the timeout error.
  server_.enqueue(testing::ScriptedResponse::json(200, R"({"status":"AUTHORIZED"})"));
  auto r = setup({});
  EXPECT_EQ(r.stderr_text, "请在浏览器中确认 CLI 授权：" + server_.base_url() +
                               "/cli/authorize?code=a%20b%2F%C3%A9\n"
                               "错误 [CLI_AUTHORIZATION_TIMEOUT] CLI 授权超时，请重新运行命令\n");
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(server_.requests().size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[0].body),
            nlohmann::json::parse(R"({"mode":"interactive"})"));
  // The poll identifies itself with the `deviceSecret` from the challenge, sent under the name
  // `secret`; the user code is not part of it.
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[1].body),
            nlohmann::json::parse(R"({"secret":"ds"})"));

  // A refused poll is ignored; the approved session's token registers an installing device.
  server_.enqueue(testing::ScriptedResponse::json(200, challenge));
  // The problem has status 500, and polling must simply go on to the next answer.
  server_.enqueue(testing::ScriptedResponse::json(500, problem));
  server_.enqueue(testing::ScriptedResponse::json(
      200,
      R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a","accessToken":"approved","refreshToken":"r","accessExpiresAt":"x","refreshExpiresAt":"x","version":1}})"));
  script_platform(memberships(membership(kWorkspace)));
  r = setup({"--desktop-managed"});
  // Nothing but the platform is reachable here, so the service cannot be installed.
  EXPECT_EQ(r.exit_code, 2);
  // Only the end is compared, since the line with the authorisation address comes before it.
  EXPECT_TRUE(r.stderr_text.ends_with("[CLI_DAEMON_INSTALL_FAILED] 无法安装 macOS 登录自启服务\n"))
      << r.stderr_text;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 8U);
  // The first run made two requests. The second adds the challenge at 2, two polls at 3 and 4,
  // then list, workspace and registration at 5 to 7. Index 5 is thus the first request that needs
  // the approved token.
  EXPECT_EQ(requests[5].header("Authorization"), "Bearer approved");
  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->desktop_managed);  // the browser flow ignores the option
}

TEST_F(SetupE2e, TheOpenerReceivesTheEncodedAddressAndItsOutcomeIsIgnored) {
  const fs::path bin = root_ / "opener-bin";
  fs::create_directories(bin);
  // The opener is called `xdg-open` on Linux and `open` on macOS; having both names lets the test
  // run on either.
  fs::copy_file(testing::fake_program_path("fake_opener"), bin / "xdg-open");
  fs::copy_file(testing::fake_program_path("fake_opener"), bin / "open");
  // The folder goes in front so that the fakes are found before a real opener, which would launch
  // a browser.
  path_ = bin.string() + ":" + path_;
  std::string long_code(10 * 1024, 'A');
  long_code[0] = '\x01';
  long_code[1] = '\n';
  long_code[2] = '\x7f';
  long_code[3] = '&';
  // Four bytes are escaped and the other 10236 pass unchanged, so 10240 bytes become 12 + 10236 =
  // 10248. The `&` has to be escaped, or it would end the `code` parameter early.
  std::string long_encoded = "%01%0A%7F%26" + std::string(10 * 1024 - 4, 'A');
  const struct {
    const char* name;
    std::string code;
    std::string encoded;
    const char* opener_exit;
  } cases[] = {
      {"spaces and wide characters", "AB C中", "AB%20C%E4%B8%AD", "0"},
      {"controls in 10 KB, the opener failing", long_code, long_encoded, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(bin / "opener-exit", c.opener_exit);
    // The record of the previous case must go, since the content is compared as exactly one line.
    fs::remove(bin / "opened.urls");
    // The object is built by the JSON library because the long code contains control bytes, which
    // must be escaped inside a JSON string.
    const nlohmann::json challenge{
        {"id", "c"},          {"mode", "interactive"}, {"deviceSecret", "ds"},
        {"userCode", c.code}, {"expiresAt", "x"},      {"version", 1}};
    server_.enqueue(testing::ScriptedResponse::json(200, challenge.dump()));
    // Approved without a session: the setup ends at once after the first poll.
    server_.enqueue(testing::ScriptedResponse::json(200, R"({"status":"AUTHORIZED"})"));
    const auto r = setup({});
    const std::string url = server_.base_url() + "/cli/authorize?code=" + c.encoded;
    // Compared whole but not printed: the long address would bury the report.
    EXPECT_TRUE(r.stderr_text ==
                "请在浏览器中确认 CLI 授权：" + url +
                    "\n错误 [CLI_AUTHORIZATION_TIMEOUT] CLI 授权超时，请重新运行命令\n")
        << r.stderr_text.substr(0, 200);
    EXPECT_EQ(r.exit_code, 2);
    const std::string opened = read(bin / "opened.urls");
    // Equality with one address and one newline shows that the opener was called once and received
    // the address whole. The failing opener's exit code changes nothing in the output above.
    EXPECT_TRUE(opened == url + "\n") << opened.substr(0, 200);
  }
}

TEST_F(SetupE2e, IncompleteChallengesEndTheBrowserAuthorisation) {
  path_ = (root_ / "empty-bin").string();
  fs::create_directories(path_);
  // The two gaps are reported differently: a missing user code has its own error and exit 2, while
  // a missing device secret makes the answer unreadable and exits with 1.
  const struct {
    const char* name;
    std::string challenge;
    std::string err;
    int exit;
  } cases[] = {
      {"no user code",
       R"({"id":"c","mode":"interactive","deviceSecret":"ds","expiresAt":"x","version":1})",
       "错误 [CLI_AUTHORIZATION_CODE_MISSING] 服务端未返回授权码\n", 2},
      {"no device secret",
       R"({"id":"c","mode":"interactive","userCode":"u","expiresAt":"x","version":1})",
       "错误 [CLI_REMOTE_FAILURE] 服务端返回了无法识别的错误\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(testing::ScriptedResponse::json(200, c.challenge));
    const std::size_t before = server_.requests().size();
    const auto r = setup({});
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(server_.requests().size() - before, 1U);  // no poll
  }
}

// The poll's pause is shortened; the number of polls is not.
class BrowserPolling : public test::DaemonDirTest {
 protected:
  // These tests call `authorize_in_browser` inside the test process, so the process's own PATH has
  // to be emptied of openers. The base runs first because `root_` is needed here.
  void SetUp() override {
    DaemonDirTest::SetUp();
    saved_path_ = environment("PATH").value_or("");
    fs::create_directories(root_ / "empty-bin");
    ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  }
  // PATH belongs to the whole test process, so it must be put back or later tests would inherit
  // the empty folder.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    DaemonDirTest::TearDown();
  }

  std::string saved_path_;
};

TEST_F(BrowserPolling, OneHundredAndFiftyPollsAreWaitedForAndNoMore) {
  // The handler gives this answer to whatever follows the polling. `DENIED` as the final error
  // therefore means that the session was accepted and the flow moved on, whereas a timeout means
  // that it never left the polling.
  const std::string problem =
      R"({"type":"t","title":"t","status":403,"retryable":false,"traceId":"x","code":"DENIED"})";
  const std::string approved =
      R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a","accessToken":"approved","refreshToken":"r","accessExpiresAt":"x","refreshExpiresAt":"x","version":1}})";
  const struct {
    const char* name;
    int approved_at;  // the poll answered with a session; 0 for none
    std::string code;
  } cases[] = {
      {"approved at the last poll", 150, "DENIED"},
      {"never approved", 0, "CLI_AUTHORIZATION_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count from zero.
    testing::HttpTestServer server;
    // `authorize_in_browser` blocks this thread while the handler counts on another, hence the
    // atomic.
    std::atomic<int> polls = 0;
    server.set_handler([&](const testing::RecordedRequest& request) {
      if (request.target == "/v1/cli/authorizations") {
        return testing::ScriptedResponse::json(
            200,
            R"({"id":"c","mode":"interactive","deviceSecret":"ds","userCode":"u","expiresAt":"x","version":1})");
      }
      if (request.target != "/v1/cli/authorizations/poll")
        return testing::ScriptedResponse::json(403, problem);
      const int poll = ++polls;
      // This must come before the modulo tests: 150 is divisible by 3, so the approving poll would
      // otherwise be answered with a refusal.
      if (poll == c.approved_at) return testing::ScriptedResponse::json(200, approved);
      if (poll % 3 == 0) return testing::ScriptedResponse::json(403, problem);
      if (poll % 3 == 1) return testing::ScriptedResponse::json(200, R"({"status":"PENDING"})");
      // The answers cycle: poll 1 is pending, 2 is expired, 3 is refused, 4 is pending again. None
      // of them ends the wait, not even `EXPIRED`.
      return testing::ScriptedResponse::json(200, R"({"status":"EXPIRED"})");
    });
    const auto result = authorize_in_browser(server.base_url(), server.base_url(), std::nullopt,
                                             std::chrono::milliseconds(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(polls.load(), 150);
    const auto requests = server.requests();
    if (c.approved_at != 0) {
      // One challenge, 150 polls and the first platform request make 152; without approval that
      // last request is missing, which leaves 151.
      ASSERT_EQ(requests.size(), 152U);
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer approved");
    } else {
      EXPECT_EQ(requests.size(), 151U);
    }
  }
}

TEST(WorkspaceChoice, RequestedOrDefaultWorkspace) {
  namespace c = dravon_contracts_client;
  const auto member = [](const char* id) {
    c::Membership m;
    m.workspaceId = id;
    return m;
  };
  c::WorkspaceMemberships only_recent;
  // The two lists name different workspaces, so the result tells which one was consulted.
  only_recent.recent = {member(kOtherWorkspace)};
  only_recent.memberships = {member(kWorkspace)};
  c::WorkspaceMemberships with_current = only_recent;
  with_current.current = c::WorkspaceSelection{kOtherWorkspace, 1};
  c::WorkspaceMemberships with_default = only_recent;
  with_default.defaultMembership = member(kOtherWorkspace);

  // A requested workspace is accepted when it appears among the recent ones, even though
  // `memberships` does not hold it.
  EXPECT_EQ(choose_workspace(only_recent, std::string(kOtherWorkspace)), kOtherWorkspace);
  EXPECT_EQ(choose_workspace(only_recent, std::nullopt), kWorkspace);  // recent is no default
  // Without a request, a current selection wins over the plain membership list, and so does a
  // default membership in the next check. No case sets both, so their relative order is not fixed
  // here.
  EXPECT_EQ(choose_workspace(with_current, std::nullopt), kOtherWorkspace);
  EXPECT_EQ(choose_workspace(with_default, std::nullopt), kOtherWorkspace);
  // The tenant id serves as a well-formed id that is in neither list.
  EXPECT_EQ(choose_workspace(only_recent, std::string(kTenant)).error().code,
            "CLI_WORKSPACE_FORBIDDEN");
  EXPECT_EQ(choose_workspace({}, std::nullopt).error().code, "CLI_WORKSPACE_REQUIRED");
}

TEST(SetupText, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent("AZaz09-._~"), "AZaz09-._~");
  // Encoding works byte by byte with upper-case hex digits, so the single letter `é` turns into
  // the two escapes `%C3%A9`.
  EXPECT_EQ(percent("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace dravon::self_host
