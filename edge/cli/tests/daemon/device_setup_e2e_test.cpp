// Runs the built executable's `setup self-host` against a loopback platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/device_config.hpp"
#include "daemon/device_setup.hpp"
#include "daemon_fixture.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const char* kTenant = "0190a5b0-0000-7000-8000-000000000001";
constexpr const char* kWorkspace = "0190a5b0-0000-7000-8000-000000000002";
constexpr const char* kOtherWorkspace = "0190a5b0-0000-7000-8000-000000000009";
constexpr const char* kRunner = "0190a5b0-0000-7000-8000-000000000003";

class SetupE2e : public test::DaemonCommandTest {
 protected:
  testing::ProcessResult setup(const Args& extra) const {
    Args args = {"setup",        "self-host",
                 "--server-url", server_.base_url() + "//",
                 "--app-url",    server_.base_url() + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ProcessRequest request;
    request.executable = DRAVON_EXECUTABLE;
    request.args = args;
    request.env = environment();
    request.env.insert(request.env.end(), env_.begin(), env_.end());
    request.timeout = std::chrono::seconds(30);
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  static std::string memberships(const std::string& body) {
    return R"({"recent":[],"memberships":[)" + body + "]}";
  }
  static std::string membership(const std::string& workspace) {
    return R"({"id":"m","workspaceId":")" + workspace + R"(","role":"OWNER","version":1})";
  }

  // The three answers of a registration that goes through.
  void script_platform(const std::string& listed) {
    server_.enqueue(testing::ScriptedResponse::json(200, listed));
    server_.enqueue(testing::ScriptedResponse::json(
        200,
        std::string(R"({"id":")") + kWorkspace + R"(","tenantId":")" + kTenant +
            R"(","version":1,"name":"w","slug":"w","workItemPrefix":"W","description":"","agentContext":""})"));
    server_.enqueue(testing::ScriptedResponse::json(
        200,
        std::string(R"({"runner":{"id":")") + kRunner + R"(","tenantId":")" + kTenant +
            R"(","workspaceId":")" + kWorkspace +
            R"(","ownerActorId":"a","deviceName":"d","remark":"","version":"v","timezone":"UTC","totalSlots":20,"availableSlots":20,"status":"ONLINE","detectedTools":[],"credentialGeneration":1,"registeredAt":"2026-01-01T00:00:00Z","versionNumber":1},"credential":{"runnerId":"ignored","secret":"rs_new"},"rotated":false})"));
  }

  testing::HttpTestServer server_;
  std::vector<std::string> env_ = {"COMPUTERNAME=build-mac"};
};

TEST_F(SetupE2e, ADesktopManagedDeviceIsRegisteredAndRecorded) {
  env_.push_back("DRAVON_RUNNER_MAX_CONCURRENT=+7");
  script_platform(memberships(membership(kWorkspace)));
  const auto r = setup({"--token", "user-token", "--desktop-managed", "--output", "json"});
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text,
            "{\"data\":{\"message\":\"电脑已注册，等待桌面应用启动宿主程序\"},\"ok\":true,"
            "\"schema\":\"dravon.cli.v1\"}\n");

  const auto requests = server_.requests();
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
  const std::string fingerprint = body["deviceKeyFingerprint"];
  EXPECT_TRUE(fingerprint.starts_with("dravon-device-v2-"));
  EXPECT_EQ(body["devicePublicKey"], "dravon-device-public-v1:" + fingerprint);

  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server_url, server_.base_url());
  EXPECT_EQ(config->app_url, server_.base_url());
  EXPECT_EQ(config->tenant_id, kTenant);
  EXPECT_EQ(config->workspace_id, kWorkspace);
  EXPECT_EQ(config->runner_id, kRunner);
  EXPECT_EQ(config->runner_secret, "rs_new");
  EXPECT_EQ(config->device_fingerprint, fingerprint);
  EXPECT_TRUE(config->desktop_managed);
  EXPECT_EQ(fs::status(config_ / "device.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Setting up again keeps the machine id, so the platform sees the same device.
  script_platform(memberships(membership(kWorkspace)));
  EXPECT_EQ(setup({"--token", "user-token", "--desktop-managed"}).exit_code, 0);
  ASSERT_EQ(server_.requests().size(), 6U);
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[5].body)["deviceKeyFingerprint"], fingerprint);
}

TEST_F(SetupE2e, AnInstallingSetupKeepsTheDeviceWhenTheServiceCannotBeLoaded) {
  write(config_ / "daemon.runtime-v2.json", "{}");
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
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[2].body)["desktopManaged"], true);
  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->desktop_managed);
  EXPECT_FALSE(fs::exists(config_ / "daemon.runtime-v2.json"));
}

TEST_F(SetupE2e, UnusableInvocationsFailBeforeAnyRequest) {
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
      {"desktop token without the desktop",
       {"setup", "self-host", "--server-url", "http://127.0.0.1:1", "--app-url",
        "http://127.0.0.1:1", "--non-interactive"},
       {"DRAVON_DESKTOP_ACCESS_TOKEN=t", "DRAVON_LAUNCHED_BY= desktop"},
       "错误 [CLI_TOKEN_REQUIRED] 无交互模式必须提供 --token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessRequest request;
    request.executable = DRAVON_EXECUTABLE;
    request.args = c.args;
    request.env = environment();
    request.env.insert(request.env.end(), c.env.begin(), c.env.end());
    request.timeout = std::chrono::seconds(30);
    const auto r = testing::run_process(request);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, 2);
  }
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

TEST_F(SetupE2e, PlatformRefusalsEndTheSetupWithoutADeviceFile) {
  const std::string problem =
      R"({"type":"t","title":"t","status":409,"retryable":false,"traceId":"x","code":"ANY_CODE"})";
  // The workspace is listed, the registration itself is refused.
  server_.enqueue(testing::ScriptedResponse::json(200, memberships(membership(kWorkspace))));
  server_.enqueue(testing::ScriptedResponse::json(
      200,
      std::string(R"({"id":")") + kWorkspace + R"(","tenantId":")" + kTenant +
          R"(","version":1,"name":"w","slug":"w","workItemPrefix":"W","description":"","agentContext":""})"));
  server_.enqueue(testing::ScriptedResponse::json(409, problem));
  auto r = setup({"--token", "t", "--desktop-managed"});
  EXPECT_EQ(r.stderr_text, "错误 [ANY_CODE] 服务端拒绝了请求\n");
  EXPECT_EQ(r.exit_code, 1);

  // A tenant id that is not a version-7 id never reaches the registration path.
  server_.enqueue(testing::ScriptedResponse::json(200, memberships(membership(kWorkspace))));
  server_.enqueue(testing::ScriptedResponse::json(
      200,
      std::string(R"({"id":")") + kWorkspace +
          R"(","tenantId":"../x","version":1,"name":"w","slug":"w","workItemPrefix":"W","description":"","agentContext":""})"));
  r = setup({"--token", "t", "--desktop-managed"});
  EXPECT_EQ(r.stderr_text, "错误 [CLI_UUID_INVALID] 服务端返回的标识无效\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(server_.requests().size(), 5U);
  EXPECT_FALSE(fs::exists(config_ / "device.json"));
}

TEST_F(SetupE2e, ALongDeviceNameIsCutBeforeItIsSent) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "电";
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
  const std::string challenge =
      R"({"id":"c","mode":"interactive","deviceSecret":"ds","userCode":"a b/é","expiresAt":"x","version":1})";
  const std::string problem =
      R"({"type":"t","title":"t","status":500,"retryable":true,"traceId":"x","code":"BUSY"})";

  server_.enqueue(testing::ScriptedResponse::json(200, challenge));
  server_.enqueue(testing::ScriptedResponse::json(200, R"({"status":"AUTHORIZED"})"));
  auto r = setup({});
  EXPECT_EQ(r.stderr_text, "请在浏览器中确认 CLI 授权：" + server_.base_url() +
                               "/cli/authorize?code=a%20b%2F%C3%A9\n"
                               "错误 [CLI_AUTHORIZATION_TIMEOUT] CLI 授权超时，请重新运行命令\n");
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(server_.requests().size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[0].body),
            nlohmann::json::parse(R"({"mode":"interactive"})"));
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[1].body),
            nlohmann::json::parse(R"({"secret":"ds"})"));

  // A refused poll is ignored; the approved session's token registers an installing device.
  server_.enqueue(testing::ScriptedResponse::json(200, challenge));
  server_.enqueue(testing::ScriptedResponse::json(500, problem));
  server_.enqueue(testing::ScriptedResponse::json(
      200,
      R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a","accessToken":"approved","refreshToken":"r","accessExpiresAt":"x","refreshExpiresAt":"x","version":1}})"));
  script_platform(memberships(membership(kWorkspace)));
  r = setup({"--desktop-managed"});
  // Nothing but the platform is reachable here, so the service cannot be installed.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.stderr_text.ends_with("[CLI_DAEMON_INSTALL_FAILED] 无法读取当前用户标识\n"))
      << r.stderr_text;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 8U);
  EXPECT_EQ(requests[5].header("Authorization"), "Bearer approved");
  const auto config = decode_device_config(read(config_ / "device.json"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->desktop_managed);  // the browser flow ignores the option
}

TEST(WorkspaceChoice, RequestedOrDefaultWorkspace) {
  namespace c = dravon_contracts_client;
  const auto member = [](const char* id) {
    c::Membership m;
    m.workspaceId = id;
    return m;
  };
  c::WorkspaceMemberships only_recent;
  only_recent.recent = {member(kOtherWorkspace)};
  only_recent.memberships = {member(kWorkspace)};
  c::WorkspaceMemberships with_current = only_recent;
  with_current.current = c::WorkspaceSelection{kOtherWorkspace, 1};
  c::WorkspaceMemberships with_default = only_recent;
  with_default.defaultMembership = member(kOtherWorkspace);

  EXPECT_EQ(choose_workspace(only_recent, std::string(kOtherWorkspace)), kOtherWorkspace);
  EXPECT_EQ(choose_workspace(only_recent, std::nullopt), kWorkspace);  // recent is no default
  EXPECT_EQ(choose_workspace(with_current, std::nullopt), kOtherWorkspace);
  EXPECT_EQ(choose_workspace(with_default, std::nullopt), kOtherWorkspace);
  EXPECT_EQ(choose_workspace(only_recent, std::string(kTenant)).error().code,
            "CLI_WORKSPACE_FORBIDDEN");
  EXPECT_EQ(choose_workspace({}, std::nullopt).error().code, "CLI_WORKSPACE_REQUIRED");
}

TEST(SetupText, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace dravon::self_host
