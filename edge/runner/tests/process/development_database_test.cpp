/*
 * Drives a child process that serves database requests as one JSON object per line, with a fake
 * node in the child's place. start checks its settings, launches the child and sends a configure
 * request; request then exchanges a line with it for each allowed operation, and
 * finish_after_process_stop sends a last line and closes the input. A failure answer, a broken
 * line or a time-out stops the child for good, and later calls are refused. The fake takes its
 * behaviour from a JSON list of steps and logs the lines it receives, so the tests can check both
 * ends. provider_context makes the reduced view of the context, without the connection details.
 */
#include "process/development_database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "testing/fake_programs.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::development_database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dravon::testing::eventually;
using dravon::testing::process_is_dead;
using nlohmann::json;

using dravon::testing::read_file;

// A workspace, a runtime whose host script is the fake node's script, and the fake node.
class DevelopmentDatabaseHostTest : public dravon::test::ScratchDirTest {
 protected:
  // The runtime folder lies beside the workspace, not inside it, because start refuses a node or
  // host script that resolves into the workspace.
  void SetUp() override {
    ScratchDirTest::SetUp();
    workspace_ = root_ / "workspace";
    fs::create_directories(workspace_);
    fs::create_directories(root_ / "runtime/worktree");
    entry_ = root_ / "runtime/cli.js";
    std::ofstream(entry_) << "// entry";
    node_ = dravon::testing::fake_program_path("fake_node");
  }
  // The location is fixed by the code under test: start is given just the entry file and looks for
  // this script in the worktree folder next to it.
  fs::path script() const { return root_ / "runtime/worktree/development-database-host.js"; }
  // Removing the log first makes line counts start from zero, which matters to tests that start
  // several hosts in a loop. Removing a log that does not exist is no error.
  void write_script(const json& steps) const {
    fs::remove(script().string() + ".log");
    std::ofstream(script()) << steps.dump();
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(script().string() + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string context(std::uint64_t observation_ms = 1000) {
    return json{{"binding", {{"repositoryRef", "refs/heads/main"}, {"slot", 2}}},
                {"database", {{"observationTimeoutMs", observation_ms}, {"dsn", "secret"}}},
                {"task", "t"}}
        .dump();
  }

  // Has three outcomes: an error, a success without a host when the context has no database, and a
  // running host.
  std::expected<std::optional<DevelopmentDatabaseHost>, std::string> start(
      const std::string& text) const {
    return DevelopmentDatabaseHost::start(text, workspace_, node_, entry_);
  }

  // Starts a host whose configure request is echoed and whose later requests follow `steps`.
  DevelopmentDatabaseHost started(json steps, std::uint64_t observation_ms = 1000) {
    // The child uses up one step per request and configure is the first, so it needs a step of its
    // own in front; without it the first step of the test would answer configure.
    steps.insert(steps.begin(), json{{"echo", true}});
    write_script(steps);
    auto host = start(context(observation_ms));
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a host.
    EXPECT_TRUE(host.has_value()) << host.error();
    EXPECT_TRUE(host->has_value());
    return std::move(**host);
  }

  fs::path workspace_;
  fs::path entry_;
  fs::path node_;
};

TEST(RequestTimeout, FromObservationTimeoutAndModules) {
  struct Case {
    const char* name;
    json database;
    std::optional<std::uint64_t> timeout;
  };
  // Without modules the time-out is eight times the observation time, and at 1000 ms three modules
  // add 6000. The result has to fit a signed 32-bit number: 268435455 * 8 is 2147483640, while one
  // more gives 2147483648, just past 2147483647. Modules that are not an array count as none.
  const Case cases[] = {
      {"three modules", {{"observationTimeoutMs", 1000}, {"modules", {1, 2, 3}}}, 14000},
      {"no modules", {{"observationTimeoutMs", 1000}}, 8000},
      {"modules not an array", {{"observationTimeoutMs", 1000}, {"modules", "x"}}, 8000},
      {"largest accepted", {{"observationTimeoutMs", 268435455}}, 2147483640},
      {"one past the range", {{"observationTimeoutMs", 268435456}}, std::nullopt},
      {"overflowing", {{"observationTimeoutMs", 18446744073709551615ull}}, std::nullopt},
      {"zero", {{"observationTimeoutMs", 0}}, std::nullopt},
      {"fraction", {{"observationTimeoutMs", 1.5}}, std::nullopt},
      {"text", {{"observationTimeoutMs", "1000"}}, std::nullopt},
      {"negative", {{"observationTimeoutMs", -5}}, std::nullopt},
      {"missing", json::object(), std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_timeout_ms(c.database), c.timeout);
    // The database is replaced as a whole by a kind and a time-out, so nothing else in it gets
    // through, while other members such as z stay. An unusable time-out shows as 0 here and does
    // not fail the call.
    const std::string agent_view =
        *provider_context(json{{"database", c.database}, {"z", 1}}.dump());
    EXPECT_EQ(agent_view, "{\"database\":{\"kind\":\"RUNNER_HOST_V1\",\"requestTimeoutMs\":" +
                              std::to_string(c.timeout.value_or(0)) + "},\"z\":1}");
  }
}

TEST(ProviderContext, WithoutDatabaseOrContext) {
  EXPECT_EQ(provider_context(std::nullopt), std::nullopt);
  EXPECT_EQ(provider_context("{not json"), std::nullopt);
  // Even without a database the text is parsed and written anew, which sorts the keys and drops
  // the spaces, so the result need not equal the input byte for byte.
  EXPECT_EQ(provider_context("{ \"b\": 1, \"a\": [true] }"), "{\"a\":[true],\"b\":1}");
}

TEST_F(DevelopmentDatabaseHostTest, ContextWithoutDatabaseStartsNothing) {
  // No log exists before a child writes one, so its absence afterwards shows that nothing was
  // launched.
  write_script(json::array());
  auto host = start("{\"task\":\"t\"}");
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->has_value());
  EXPECT_FALSE(fs::exists(script().string() + ".log")) << "no child was started";
}

TEST_F(DevelopmentDatabaseHostTest, ConfiguresTheChildWithTheDatabaseAndBinding) {
  DevelopmentDatabaseHost host = started(json::array());
  EXPECT_EQ(host.request_timeout(), 8000ms);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The database members are sent together with the binding, the repository reference taken from
  // it and the workspace path. The task member of the context stays behind.
  EXPECT_EQ(lines[0],
            "{\"configuration\":{\"dsn\":\"secret\",\"executionBinding\":{\"repositoryRef\":"
            "\"refs/heads/main\",\"slot\":2},\"observationTimeoutMs\":1000,\"repositoryRef\":"
            "\"refs/heads/main\",\"workspaceRoot\":\"" +
                workspace_.string() + "\"},\"operation\":\"configure\"}");
  // Nothing of the runner's environment reaches the host.
  EXPECT_TRUE(dravon::testing::proc_entries(host.pid(), "environ").empty());
}

TEST_F(DevelopmentDatabaseHostTest, BindingAbsentGivesNulls) {
  write_script(json::array({json{{"echo", true}}}));
  auto host = start(json{{"database", {{"observationTimeoutMs", 1000}}}}.dump());
  ASSERT_TRUE(host.has_value()) << host.error();
  const auto configure = json::parse(log_lines().at(0));
  // The members are sent as null when the context has no binding, and start does not refuse it.
  EXPECT_TRUE(configure["configuration"]["repositoryRef"].is_null());
  EXPECT_TRUE(configure["configuration"]["executionBinding"].is_null());
}

TEST_F(DevelopmentDatabaseHostTest, RequestsGetTheirAnswers) {
  // A reply step sends JSON and a raw step sends text as given, which allows a carriage return or
  // a repeated member. The fifth request below finds no step left, and the fake still answers it
  // with success.
  DevelopmentDatabaseHost host = started(json::array({
      json{{"reply", {{"ok", true}, {"result", {{"rows", 3}}}}}},
      json{{"reply", {{"ok", true}}}},
      json{{"raw", "{\"ok\":true,\"result\":\"crlf\"}\r"}},
      // A repeated member is plain JSON from our own child: the last value stands.
      json{{"raw", "{\"ok\":true,\"result\":1,\"result\":2}"}},
  }));
  auto status = host.request("status", json{{"table", "users"}});
  ASSERT_TRUE(status.has_value()) << status.error();
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(*status, (json{{"rows", 3}}));
  auto observe = host.request("observe", json::array());
  ASSERT_TRUE(observe.has_value());
  EXPECT_TRUE(observe->is_null()) << "an absent result is null";
  EXPECT_EQ(host.request("compatibility", nullptr).value(), "crlf");
  EXPECT_EQ(host.request("status", nullptr).value(), 2);
  EXPECT_TRUE(host.request("status", nullptr).has_value()) << "the reader goes on";
  const auto lines = log_lines();
  // One configure request and five others.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "{\"arguments\":{\"table\":\"users\"},\"operation\":\"status\"}");
  EXPECT_EQ(lines[3], "{\"arguments\":null,\"operation\":\"compatibility\"}");
  EXPECT_FALSE(host.finished());
}

TEST_F(DevelopmentDatabaseHostTest, OtherOperationsAreDeniedWithoutTouchingTheChild) {
  DevelopmentDatabaseHost host = started(json::array());
  // configure and finish belong to the host's own lifecycle and cannot be sent by a caller, and
  // names are compared with their case. Unlike a failure answer, a denial leaves the host in
  // service.
  for (const char* operation : {"configure", "finish", "drop", "STATUS", ""}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(host.request(operation, json::object()).error(), kOperationDenied);
  }
  EXPECT_EQ(log_lines().size(), 1u) << "only the configure request reached the child";
  EXPECT_TRUE(host.request("status", json::object()).has_value()) << "the host keeps serving";
}

TEST_F(DevelopmentDatabaseHostTest, FailureAnswersStopTheHost) {
  struct Case {
    const char* name;
    json answer;
    const char* code;
  };
  // The child's code is passed on when it is the DEVELOPMENT_ prefix followed by capital letters
  // and underscores. Anything else, a digit included, is replaced by the general failure, so text
  // of another form from the child does not reach the caller as an error.
  const Case cases[] = {
      {"well-formed code",
       {{"ok", false}, {"code", "DEVELOPMENT_QUERY_REJECTED"}},
       "DEVELOPMENT_QUERY_REJECTED"},
      {"code with a digit", {{"ok", false}, {"code", "DEVELOPMENT_ERROR_1"}}, kHostFailed},
      {"lower-case code", {{"ok", false}, {"code", "DEVELOPMENT_failed"}}, kHostFailed},
      {"other prefix", {{"ok", false}, {"code", "DATABASE_DOWN_NOW"}}, kHostFailed},
      {"too short", {{"ok", false}, {"code", "DEVELOPMENT"}}, kHostFailed},
      {"code not text", {{"ok", false}, {"code", 7}}, kHostFailed},
      {"no code", {{"ok", false}}, kHostFailed},
      {"ok as text", {{"ok", "true"}, {"result", 1}}, kHostFailed},
      {"not an object", json::array({true}), kHostFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevelopmentDatabaseHost host = started(json::array({json{{"reply", c.answer}}}));
    const auto child = host.pid();
    EXPECT_EQ(host.request("observe", json::object()).error(), c.code);
    EXPECT_TRUE(host.finished());
    EXPECT_TRUE(process_is_dead(child)) << "the child was stopped";
    // The second call fails with the general code, not with the one the child sent. The log stays
    // at two lines, configure and observe, so it was refused before anything was written.
    EXPECT_EQ(host.request("status", json::object()).error(), kHostFailed);
    EXPECT_EQ(log_lines().size(), 2u) << "nothing more was written";
  }
}

TEST_F(DevelopmentDatabaseHostTest, BrokenChildrenFailThePendingRequest) {
  struct Case {
    const char* name;
    json step;
  };
  // A non-JSON line or a dead child must not wait for the 8 s time-out.
  const Case at_once[] = {
      {"non-JSON line", {{"raw", "Warning: something odd"}}},
      {"child dies", {{"exit", 3}}},
  };
  for (const Case& c : at_once) {
    SCOPED_TRACE(c.name);
    DevelopmentDatabaseHost host = started(json::array({c.step}));
    const auto child = host.pid();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(host.request("status", json::object()).error(), kHostFailed);
    // Half of the 8 s time-out, so passing shows that the failure was noticed and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
    EXPECT_TRUE(host.finished());
    EXPECT_TRUE(process_is_dead(child));
    EXPECT_EQ(host.request("status", json::object()).error(), kHostFailed);
  }
}

TEST_F(DevelopmentDatabaseHostTest, HangingChildTimesOutAndIsStopped) {
  // 125 ms of observation time gives 8 * 125 = 1000 ms, which keeps the test short.
  DevelopmentDatabaseHost host = started(json::array({json{{"hang", true}}}), 125);
  ASSERT_EQ(host.request_timeout(), 1000ms);
  const auto child = host.pid();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.request("observe", json::object()).error(), kHostFailed);
  // The lower bound shows that the host waited the whole time-out and did not fail early for some
  // other reason.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1000ms);
  EXPECT_TRUE(process_is_dead(child));
}

TEST_F(DevelopmentDatabaseHostTest, HostThatStopsReadingCannotHoldARequestPastItsTimeOut) {
  // Configured, the child reads nothing more; a request larger than a pipe holds cannot be
  // written whole.
  write_script(json::array({json{{"deaf", true}}}));
  // started() is not used because it would put an echo step first; here the step that answers
  // configure has to be the one that stops reading. 250 ms of observation time gives a time-out of
  // 2000 ms.
  auto started_host = start(context(250));
  ASSERT_TRUE(started_host.has_value()) << started_host.error();
  DevelopmentDatabaseHost host = std::move(**started_host);
  ASSERT_EQ(host.request_timeout(), 2000ms);
  const auto child = host.pid();

  const auto asked = std::chrono::steady_clock::now();
  // The request runs on its own thread so that this one can watch the clock. launch::async is
  // needed because a deferred call would not begin until get(). The 70000 bytes exceed the 65536 a
  // Linux pipe holds by default, so the write itself blocks.
  auto answer = std::async(std::launch::async, [&] {
    return host.request("observe", json{{"query", std::string(70000, 'q')}});
  });
  // Without a bound the call would wait for the child, which sleeps for good.
  if (answer.wait_for(20s) != std::future_status::ready) {
    ::kill(child, SIGKILL);
    // The child is killed before this return because the future's destructor waits for the request
    // to end; with the child alive, the test would hang there instead of failing.
    FAIL() << "the request outlived its time-out";
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf(
      "[ measured ] request failed %lld ms after it was made (time-out 2000 ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(answer.get().error(), kHostFailed);
  EXPECT_TRUE(host.finished());
  EXPECT_TRUE(process_is_dead(child)) << "the child was stopped";
}

TEST_F(DevelopmentDatabaseHostTest, FinishClosesInputAndEndsService) {
  DevelopmentDatabaseHost host = started(json::array());
  // Succeeds once the child has answered the finish request. The end of input reaches the child
  // after that, at its own pace, so the next check polls the log instead of reading it once.
  ASSERT_TRUE(host.finish_after_process_stop().has_value());
  // The child sees the end of its input; it is not stopped by finishing.
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 3; }));
  EXPECT_EQ(log_lines()[1], "{\"operation\":\"finish\"}");
  EXPECT_EQ(log_lines()[2], "EOF");
  EXPECT_EQ(host.request("status", json::object()).error(), kHostFailed);
  // A second finish is refused like any other request, and the unchanged line count shows that it
  // sends nothing.
  EXPECT_EQ(host.finish_after_process_stop().error(), kHostFailed);
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(DevelopmentDatabaseHostTest, FailedFinishReturnsTheCode) {
  DevelopmentDatabaseHost host =
      started(json::array({json{{"reply", {{"ok", false}, {"code", "DEVELOPMENT_BUSY"}}}}}));
  // A refused finish passes on the child's code and stops the child, whereas a successful one lets
  // it end by itself.
  EXPECT_EQ(host.finish_after_process_stop().error(), "DEVELOPMENT_BUSY");
  EXPECT_TRUE(process_is_dead(host.pid()));
}

TEST_F(DevelopmentDatabaseHostTest, DroppingTheHostStopsTheChild) {
  pid_t child = 0;
  {
    // The host owns the child. The inner scope ends that ownership without a finish, and the child
    // has to be dead once the scope is left.
    DevelopmentDatabaseHost host = started(json::array());
    child = host.pid();
    EXPECT_FALSE(process_is_dead(child));
  }
  EXPECT_TRUE(process_is_dead(child));
}

TEST_F(DevelopmentDatabaseHostTest, RefusedConfigureFailsTheStart) {
  // The configure answer comes from this first step. Its refusal becomes the error of start, so
  // the caller gets no host to work with.
  write_script(
      json::array({json{{"reply", {{"ok", false}, {"code", "DEVELOPMENT_CONFIG_DENIED"}}}}}));
  auto host = start(context());
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), "DEVELOPMENT_CONFIG_DENIED");
}

TEST_F(DevelopmentDatabaseHostTest, StartRefusesBadSettings) {
  write_script(json::array());
  // The link lies outside the workspace but leads to a copy of node inside it, so the path has to
  // be resolved before it is judged.
  const fs::path node_in_workspace = workspace_ / "node";
  fs::copy_file(node_, node_in_workspace);
  const fs::path node_link = root_ / "node-link";
  fs::create_symlink(node_in_workspace, node_link);
  const fs::path outside_runtime = root_ / "outside";
  fs::create_directories(workspace_ / "worktree");
  std::ofstream(workspace_ / "worktree/development-database-host.js") << "[]";
  fs::create_directories(outside_runtime);
  // The entry file of this runtime really is outside; just its worktree folder leads into the
  // workspace. Judging the entry alone would let a script from the workspace run.
  fs::create_symlink(workspace_ / "worktree", outside_runtime / "worktree");
  std::ofstream(outside_runtime / "cli.js") << "";
  const fs::path no_script_runtime = root_ / "bare";
  fs::create_directories(no_script_runtime);
  std::ofstream(no_script_runtime / "cli.js") << "";

  struct Case {
    const char* name;
    std::string context;
    fs::path workspace, node, entry;
    const char* message;
  };
  const std::string good = context();
  // Each row spoils one argument and keeps the others good, so the message can be tied to it. The
  // runtime without a worktree folder is told apart from a missing runtime, and a node that is a
  // directory gets the same message as one from the workspace.
  const Case cases[] = {
      {"context not JSON", "{", workspace_, node_, entry_, "开发数据库上下文无效"},
      {"bad time-out", json{{"database", {{"observationTimeoutMs", 0}}}}.dump(), workspace_, node_,
       entry_, "开发数据库观察协议超时无效"},
      {"no workspace", good, root_ / "missing", node_, entry_, "开发工作区不存在"},
      {"no node", good, workspace_, root_ / "missing", entry_, "受信 Node 不存在"},
      {"no runtime", good, workspace_, node_, root_ / "missing.js", "受信 Runtime 不存在"},
      {"host script not built", good, workspace_, node_, no_script_runtime / "cli.js",
       "开发数据库宿主产物未构建"},
      {"node linked into the workspace", good, workspace_, node_link, entry_,
       "开发数据库宿主不能来自任务工作区"},
      {"host script linked into the workspace", good, workspace_, node_, outside_runtime / "cli.js",
       "开发数据库宿主不能来自任务工作区"},
      {"node is a directory", good, workspace_, root_ / "runtime", entry_,
       "开发数据库宿主不能来自任务工作区"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = DevelopmentDatabaseHost::start(c.context, c.workspace, c.node, c.entry);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), c.message);
  }
  EXPECT_FALSE(fs::exists(script().string() + ".log")) << "no child was started";
}

TEST(NodePath, RefusesPathsThatAreNotUtf8) {
  EXPECT_EQ(node_path("/tmp/工作区").value(), "/tmp/工作区");
  // A Linux path may hold any byte except NUL, but the byte 0xff occurs in no UTF-8 text. It is
  // refused with an error and not replaced, since a replaced byte would name a different path.
  EXPECT_EQ(node_path("/tmp/\xff").error(), "Node 工作区路径不是有效 Unicode");
}

}  // namespace
}  // namespace dravon::development_database
