// The pipeline through the built executable, against a loopback server that must see nothing
// until a command has passed every check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::runtime {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

// gtest builds a new fixture object for each test, so `server_` starts with no connections and a
// count taken at the end of a test covers that test's runs alone.
class PipelineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and `home_` is
    // copied from it only after the call.
    char pattern[] = "/tmp/dravon-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // A clean environment (no proxies) plus `extra`.
  // `redirect`, when given, is a shell redirection of the program's standard input, such as
  // "<&-" (closed) or "</dev/zero".
  testing::ProcessResult run(const Args& args, const Env& extra, const std::string& stdin_text = "",
                             const std::string& redirect = "") const {
    testing::ProcessRequest request;
    request.env = {"HOME=" + home_, "DRAVON_CONFIG_DIR=" + home_ + "/config", "LANG=C.UTF-8"};
    request.env.insert(request.env.end(), extra.begin(), extra.end());
    request.stdin_text = stdin_text;
    if (!redirect.empty()) {
      // After `sh -c script` the next argument becomes `$0` and the rest `"$@"`, so the program's
      // path and arguments reach it unsplit and only `redirect` is read as shell text. `exec` puts
      // the program in the shell's place, so the exit code is its own.
      request.executable = "/bin/sh";
      request.args = {"-c", "exec \"$0\" \"$@\" " + redirect,
                      dravon::testing::dravon_program_path()};
      request.args.insert(request.args.end(), args.begin(), args.end());
    } else {
      request.executable = dravon::testing::dravon_program_path();
      request.args = args;
    }
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.spawn_failed);
    return result;
  }

  // Tests pass this even where they expect a refusal: a request sent too early would then reach
  // `server_` and show in its connection count.
  std::string endpoint() const { return "DRAVON_ENDPOINT=" + server_.base_url(); }

  std::string home_;
  testing::HttpTestServer server_;
};

// The human form of a failure, one line with its line feed. Tests compare it with the whole of
// standard error, so stray output fails them too.
std::string human_error(const std::string& code, const std::string& message) {
  return "错误 [" + code + "] " + message + "\n";
}

TEST_F(PipelineE2e, ConfigurationFailures) {
  auto r = run({"user", "show"}, {});
  EXPECT_EQ(r.stderr_text,
            human_error("CLI_ENDPOINT_REQUIRED", "请通过 DRAVON_ENDPOINT 配置服务地址"));
  EXPECT_EQ(r.exit_code, 2);

  // Plain HTTP to a remote host, a scheme that is not HTTP, and a user name before the host. A
  // token is set, so a missing credential cannot be what stops the command.
  for (const std::string denied :
       {"http://example.com/v1", "ftp://example.com", "https://user@example.com"}) {
    SCOPED_TRACE(denied);
    r = run({"user", "show", "--output", "json"}, {"DRAVON_ENDPOINT=" + denied, "DRAVON_TOKEN=t"});
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(
        r.stderr_text,
        R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_ENDPOINT_DENIED","message":"服务地址不符合安全策略","exit":2}})"
        "\n");
    EXPECT_EQ(r.exit_code, 2);
  }

  // The endpoint is a valid one here, so the refusal comes from the bridge token. The message is
  // the same as for a denied endpoint; only the code tells the two apart.
  r = run({"user", "show"}, {endpoint(), "DRAVON_DESKTOP_BRIDGE_TOKEN=short"});
  EXPECT_EQ(r.stderr_text,
            human_error("CLI_DESKTOP_BRIDGE_TOKEN_INVALID", "服务地址不符合安全策略"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(PipelineE2e, TenantCredentialAndKeyChecks) {
  struct Case {
    const char* name;
    Args args;
    Env env;
    std::string code;
    std::string message;
    int exit;
  };
  // A row that lacks several things pins the order of the checks. The first has neither tenant nor
  // credential and reports the tenant; the workspace delete has no --yes, yet exits 6 without a
  // question. In the last row DRAVON_TENANT is set but empty, which counts as a tenant, so the
  // command gets as far as the unavailable operation.
  const Case cases[] = {
      {"tenant before credential",
       {"comment", "list"},
       {},
       "CLI_TENANT_REQUIRED",
       "请使用 --tenant 或 profile 显式选择租户",
       2},
      {"credential missing",
       {"comment", "create", "--tenant", "t1"},
       {},
       "CLI_AUTH_REQUIRED",
       "请先登录",
       3},
      {"blank credential",
       {"user", "show"},
       {"DRAVON_TOKEN=   "},
       "CLI_CREDENTIAL_INVALID",
       "凭据不能为空",
       2},
      {"credential with a line break",
       {"user", "show"},
       {"DRAVON_TOKEN=t\r\nX-Extra: 1"},
       "CLI_CREDENTIAL_INVALID",
       "凭据不能包含回车或换行符",
       2},
      {"credential with a line feed",
       {"user", "show"},
       {"DRAVON_TOKEN=a\nb"},
       "CLI_CREDENTIAL_INVALID",
       "凭据不能包含回车或换行符",
       2},
      {"bad idempotency key",
       {"comment", "create", "--idempotency-key", "a/b"},
       {"DRAVON_TOKEN=t", "DRAVON_TENANT=t1"},
       "CLI_IDEMPOTENCY_KEY_INVALID",
       "幂等键必须为不超过 128 个字符的安全标识符",
       2},
      {"non-interactive logout",
       {"auth", "logout", "s1", "--non-interactive"},
       {"DRAVON_TOKEN=t"},
       "CLI_CONFIRMATION_REQUIRED",
       "无头模式的危险操作必须使用 --yes",
       2},
      {"a delete the platform does not offer is refused before the question",
       {"workspace", "delete", "w1"},
       {"DRAVON_TOKEN=t"},
       "CLI_OPERATION_UNAVAILABLE",
       "请求未完成，请根据稳定错误码处理",
       6},
      {"passes every check",
       {"comment", "update", "--idempotency-key", "k1"},
       {"DRAVON_TOKEN=t", "DRAVON_TENANT="},
       "CLI_OPERATION_UNAVAILABLE",
       "请求未完成，请根据稳定错误码处理",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // Each row runs with a working endpoint, so no exit below can come from the configuration.
    env.push_back(endpoint());
    const auto r = run(c.args, env);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, human_error(c.code, c.message));
    EXPECT_EQ(r.exit_code, c.exit);
  }
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(PipelineE2e, ConfirmationIsAskedOnStandardError) {
  // Standard input is a pipe here, so the question's line is ended after the answer: the
  // envelope that may follow is the last line of standard error, whole.
  const std::string prompt = "此操作可能不可逆，是否继续？ [y/N] \n";
  // `redirect` replaces the pipe that would carry `input`. It gives the two inputs a finite text
  // cannot: one that never ends, where the program must stop reading by itself or the run times
  // out, and a descriptor that is closed, which is a failure to ask and not a "no".
  struct Case {
    const char* name;
    std::string input;
    std::string redirect;
    std::string code;
    int exit;
  };
  // Without a credential a confirmed logout ends at the credential check, before any request.
  const Case cases[] = {
      {"y", "y\n", "", "CLI_AUTH_REQUIRED", 3},
      {"是", "是\n", "", "CLI_AUTH_REQUIRED", 3},
      {"n", "n\n", "", "CLI_CANCELLED", 2},
      {"end of input", "", "", "CLI_CANCELLED", 2},
      {"a line of 5000 bytes", std::string(5000, 'y') + "\n", "", "CLI_CANCELLED", 2},
      {"endless input", "", "</dev/zero", "CLI_CANCELLED", 2},
      {"closed stdin", "", "<&-", "CLI_CONFIRMATION_FAILED", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        run({"--output", "json", "auth", "logout", "s1"}, {endpoint()}, c.input, c.redirect);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.exit_code, c.exit);
    // These are assertions, not expectations, because the `substr` calls below rely on the prompt
    // and on the final line feed being there.
    ASSERT_TRUE(r.stderr_text.starts_with(prompt)) << r.stderr_text;
    ASSERT_TRUE(r.stderr_text.ends_with("\n"));
    const std::string last_line = r.stderr_text.substr(prompt.size());
    // The first line feed after the prompt must also be the last byte, so exactly one line follows
    // the question.
    ASSERT_EQ(last_line.find('\n'), last_line.size() - 1) << r.stderr_text;
    const auto envelope = json::parse(last_line.substr(0, last_line.size() - 1));
    ASSERT_TRUE(envelope.has_value()) << last_line;
    EXPECT_EQ((*envelope)["error"]["code"], c.code);
  }

  // The whole word "yes" is accepted as well, and the human form follows the same prompt as the
  // JSON one.
  const auto r = run({"auth", "logout", "s1"}, {endpoint()}, "yes\n");
  EXPECT_EQ(r.stderr_text, prompt + human_error("CLI_AUTH_REQUIRED", "请先登录"));
  EXPECT_EQ(r.exit_code, 3);
  // --yes asks nothing.
  const auto quiet = run({"auth", "logout", "s1", "--yes"}, {endpoint()});
  EXPECT_EQ(quiet.stderr_text, human_error("CLI_AUTH_REQUIRED", "请先登录"));
  EXPECT_EQ(server_.connection_count(), 0u);
}

// libcurl is bound lazily; the dynamic linker reports each first call. `version` and `--help`
// must never make one (the libc calls they do make show the report works).
TEST_F(PipelineE2e, VersionAndHelpNeverTouchLibcurl) {
  for (const Args& args : {Args{"version"}, Args{"--help"}, Args{"version", "--output", "json"}}) {
    SCOPED_TRACE(args[0]);
    // LD_DEBUG=bindings makes the glibc linker write its report to standard error, which is why
    // that stream is searched here instead of being compared whole.
    const auto r = run(args, {endpoint(), "LD_DEBUG=bindings"});
    EXPECT_EQ(r.exit_code, 0);
    // Lines "binding file <program> [0] to <library> [0]: normal symbol `name'".
    const std::string ours =
        std::string("binding file ") + dravon::testing::dravon_program_path() + " [0] to ";
    std::size_t from_program = 0;
    std::istringstream lines(r.stderr_text);
    for (std::string line; std::getline(lines, line);) {
      // Libraries bind symbols among themselves too, libcurl's own included; only bindings made
      // from the program's file count.
      if (line.find(ours) == std::string::npos) continue;
      ++from_program;
      EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
    }
    // Without this count the loop would pass on an empty report, for instance if the path in
    // `ours` matched no line.
    EXPECT_GT(from_program, 0u) << "the linker's report is missing";
  }
}

}  // namespace
}  // namespace dravon::runtime
