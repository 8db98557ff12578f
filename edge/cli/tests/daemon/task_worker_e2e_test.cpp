// The built `dravon daemon foreground` against a fake platform, with fake agents on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/child_process.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "base/private_dir.hpp"
#include "daemon/execution_health.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "execution/pump.hpp"
#include "execution/usage_spool.hpp"
#include "lease/attempt_manifest.hpp"
#include "process/process_tree.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/private_mounts.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

using Route = testing::FakePlatform::Route;
using json::Json;

constexpr std::string_view kClaudeVersion = R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})";
constexpr std::string_view kCodexVersion = R"({"steps":[{"stdout":"  \ncodex-cli 0.5.0\n"}]})";

std::string capabilities_body(std::string_view protocols, int max, int wait) {
  return R"({"capabilities":[)" + std::string(protocols) +
         R"("DRAVON_EXECUTION_MESSAGE_BATCH_V1","DRAVON_RUNTIME_GUARDRAIL_V1","DRAVON_LOCAL_LEASE_DELIVERY_V1"],"maxConcurrent":)" +
         std::to_string(max) + R"(,"waitMilliseconds":)" + std::to_string(wait) + "}";
}

TEST_F(WorkerE2e, ReportsClaimsAndStopsInOrder) {
  const auto claude = agents_.install("claude", kClaudeVersion);
  const auto codex = agents_.install("codex", kCodexVersion);
  write_device();
  // The first reply asks for local skills: one request is answered, one with a bad id is not.
  platform_.enqueue(
      Route::kHeartbeat,
      testing::ScriptedResponse::json(
          200,
          testing::heartbeat_ack(
              R"([{"id":"0190A5B0-0000-7000-8000-0000000000AA","kind":"LIST","protocolFamily":"CLAUDE_CODE"},)"
              R"({"id":"not-an-id","kind":"LIST","protocolFamily":"CLAUDE_CODE"}])")));
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 2));
  ASSERT_TRUE(platform_.wait_for(Route::kClaim, 1));
  ASSERT_TRUE(platform_.wait_for(Route::kLocalSkillResult, 1));
  ASSERT_TRUE(await_health([](const DaemonExecutionHealth& h) { return h.state == "READY"; }));

  const std::string tools =
      R"([{"protocol":"CLAUDE_CODE","executablePath":")" + claude.string() +
      R"j(","version":"2.1.0 (Claude Code)","health":"HEALTHY","models":[]},)j"
      R"({"protocol":"CODEX","executablePath":")" +
      codex.string() + R"(","version":"codex-cli 0.5.0","health":"HEALTHY","models":[]}])";
  for (const auto& heartbeat : platform_.requests(Route::kHeartbeat)) {
    EXPECT_EQ(heartbeat.request.request_line,
              "POST /v1/runner-devices/" + std::string(kRunnerId) + "/heartbeat HTTP/1.1");
    EXPECT_EQ(heartbeat.request.header("X-Dravon-Runner-Secret"), kSecret);
    EXPECT_EQ(
        heartbeat.request.body,
        R"({"version":"0.2.38","timezone":"Asia/Shanghai","totalSlots":3,"availableSlots":3,"detectedTools":)" +
            tools + "}");
  }
  const auto claim = platform_.requests(Route::kClaim).front().request;
  EXPECT_EQ(claim.header("X-Dravon-Runner-Secret"), kSecret);
  EXPECT_EQ(claim.body, capabilities_body(R"("CLAUDE_CODE","CODEX",)", 3, 15000));
  EXPECT_EQ(claim.target, "/v1/tenants/" + std::string(kTenantId) + "/runners/" +
                              std::string(kRunnerId) + "/leases:claim");
  const auto report = platform_.requests(Route::kLocalSkillResult);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].request.target,
            "/v1/runner-devices/" + std::string(kRunnerId) +
                "/local-skills/0190a5b0-0000-7000-8000-0000000000aa/result");
  EXPECT_EQ(report[0].request.body, R"({"skills":[],"models":[]})");  // no skills in HOME

  const pid_t pid = worker.pid();
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(pid));
  EXPECT_EQ(read(config_ / "daemon.identity"),
            std::to_string(pid) + "\n0.2.38\n" +
                std::to_string(os::process_status(pid).value().start_time) + "\n");
  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;
  EXPECT_EQ(ended.stdout_text, "");
  EXPECT_EQ(ended.stderr_text, "");

  const auto messages = log_messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "本机任务 Worker 已启动（PID " + std::to_string(pid) + "）");
  EXPECT_EQ(messages[1], "执行认领已启用：本机将执行服务端分配的工作项");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "忽略标识无效的本地技能请求"),
            messages.end());
  EXPECT_EQ(
      std::vector<std::string>(messages.end() - 3, messages.end()),
      (std::vector<std::string>{"本机任务 Worker 正在关闭：已停止领取并取消在途 Provider",
                                "本机任务 Worker 已完成在途执行清理", "本机任务 Worker 已停止"}));
  // The files stay for the next worker or `daemon status` to judge.
  for (const char* name : {"daemon.pid", "daemon.identity", "daemon.execution-health.json"}) {
    EXPECT_TRUE(std::filesystem::exists(config_ / name)) << name;
  }
}

constexpr std::string_view kAttemptId = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e0f";
constexpr std::string_view kSession = "6cb16ec1-2233-4317-a19d-a5c80764847b";

// A claim answer for Claude Code whose manifest is signed with the runner's secret.
std::string claude_claim() { return claude_lease_answer(kAttemptId, 7); }

// One streamed piece of Claude Code's text, as the line it prints.
std::string text_delta_line(std::string_view text) { return claude_text_line(kSession, text); }

// The fake `claude` answers its version probe, reads its prompt and prints one text turn after
// `first` (lines it prints right after its start), streamed in the given pieces (the whole
// answer at once when there are none).
std::string claude_turn(std::string_view answer, std::vector<std::string> deltas = {},
                        const std::vector<Json>& first = {}) {
  if (deltas.empty()) deltas.emplace_back(answer);
  const Json init{
      {"type", "system"}, {"subtype", "init"}, {"session_id", kSession}, {"model", "claude-x"}};
  Json steps = Json::array({{{"log_stdin", true}}, {{"stdout", init.dump() + "\n"}}});
  for (const Json& line : first) steps.push_back({{"stdout", line.dump() + "\n"}});
  for (const std::string& delta : deltas) steps.push_back({{"stdout", text_delta_line(delta)}});
  const Json result{
      {"type", "result"},       {"subtype", "success"},
      {"is_error", false},      {"result", answer},
      {"session_id", kSession}, {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  steps.push_back({{"stdout", result.dump() + "\n"}});
  return Json{
      {"runs", Json::array({{{"args", Json::array({"--version"})},
                             {"steps", Json::array({{{"stdout", "2.1.346 (Claude Code)\n"}}})}}})},
      {"steps", steps}}
      .dump();
}

const std::string kAnswer =
    "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: "
    "SUCCEEDED";

// One work item from claim to terminal report, through the real Claude Code provider.
TEST_F(WorkerE2e, RunsOneWorkItemToItsTerminalReport) {
  const auto claude = agents_.install("claude", claude_turn(kAnswer));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  auto worker = start();
  const std::string done = "执行 " + std::string(kAttemptId) + " 成功：";
  const auto finished = [&] {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
      return message.starts_with("执行 " + std::string(kAttemptId));
    });
  };
  ASSERT_TRUE(testing::eventually(finished));
  const auto messages = log_messages();
  const auto line = std::find_if(messages.begin(), messages.end(),
                                 [&](const std::string& m) { return m.starts_with(done); });
  EXPECT_NE(line, messages.end()) << ::testing::PrintToString(messages);

  ASSERT_EQ(platform_.requests(Route::kStart).size(), 1u);
  EXPECT_TRUE(platform_.requests(Route::kStart)[0].request.target.ends_with(
      "/leases/" + std::string(kAttemptId) + ":start"));
  EXPECT_FALSE(platform_.requests(Route::kMessages).empty());
  const auto events = platform_.requests(Route::kEvents);
  ASSERT_FALSE(events.empty());
  const auto terminal = Json::parse(events.back().request.body, nullptr, false);
  ASSERT_TRUE(terminal.is_object()) << events.back().request.body;
  EXPECT_EQ(terminal["event"]["kind"], "SUCCEEDED") << events.back().request.body;
  EXPECT_FALSE(testing::FakeAgentDir::stdin_lines(claude).empty());  // the prompt arrived
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

// A key and a task token streamed in pieces reach neither the platform nor the log whole.
TEST_F(WorkerE2e, StreamedCredentialsAreMaskedInTheTranscriptTheReportAndTheLog) {
  const std::string key = "sk-live-0123456789abcdef";
  const std::string token_digits(64, 'e');
  const std::vector<std::string> deltas = {"读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n密钥 ",
                                           "api",
                                           "_key",
                                           "=",
                                           key,
                                           " 已轮换， 令牌 dvtt_",
                                           token_digits,
                                           " 已作废。\nDRAVON_RESULT: SUCCEEDED"};
  std::string answer;
  for (const auto& delta : deltas) answer += delta;
  agents_.install("claude", claude_turn(answer, deltas));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  auto worker = start();
  const std::string done = "执行 " + std::string(kAttemptId) + " 成功：";
  const auto outcome_line = [&]() -> std::optional<std::string> {
    for (const auto& message : log_messages()) {
      if (message.starts_with(done)) return message;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::eventually([&] { return outcome_line().has_value(); }));
  EXPECT_EQ(*outcome_line(), done + "密钥 api_key=[已脱敏] 已轮换， 令牌 [已脱敏] 已作废。");

  std::vector<std::string> sent;
  for (const auto route : {Route::kMessages, Route::kEvents}) {
    for (const auto& request : platform_.requests(route)) sent.push_back(request.request.body);
  }
  ASSERT_FALSE(sent.empty());
  for (const std::string& body : sent) {
    EXPECT_EQ(body.find(key), std::string::npos) << body;
    EXPECT_EQ(body.find(token_digits), std::string::npos) << body;
  }
  EXPECT_EQ(read(config_ / "daemon.log").find(token_digits), std::string::npos);
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

// Whether daemon.log holds a message that starts with `prefix`.
bool logged(const std::vector<std::string>& messages, std::string_view prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& message) { return message.starts_with(prefix); });
}

// The worker keeps claiming while an attempt runs, and every empty claim replays the usage
// spool; with a slow usage route the replay meets facts that the attempt is still reporting.
// Each fact still reaches the platform once, and what a killed writer left in the spool is
// settled by the next replay.
TEST_F(WorkerE2e, EveryUsageFactIsAcceptedOnce) {
  std::vector<Json> usage_lines;
  for (int i = 1; i <= 5; ++i) {
    usage_lines.push_back({{"type", "usage"}, {"input_tokens", 100 + i}, {"output_tokens", i}});
  }
  agents_.install("claude", claude_turn(kAnswer, {}, usage_lines));
  write_device();
  const auto spool = usage_spool::UsageSpool::create(root_ / "workspaces", kTenantId, kRunnerId);
  ASSERT_TRUE(private_dir::create(spool.directory()));
  const auto leftover = [&](std::string_view event) {
    std::filesystem::path file = spool.path(event);
    return file.replace_extension(".tmp");
  };
  const control_plane::UsageReport old{"old:3:usage:1", "m", 1, 2, 0, 0, 10, 1700000000};
  const std::string whole = usage_spool::fact_text("old", 3, "CLAUDE_CODE", old);
  write(leftover("old:3:usage:1"), whole);
  write(leftover("old:3:usage:2"), whole.substr(0, 40));
  for (const char* event : {"old:3:usage:1", "old:3:usage:2"}) {
    std::filesystem::permissions(leftover(event), std::filesystem::perms(0600));
  }
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  platform_.set_responder(Route::kUsage, [](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a slow platform
    return testing::ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  auto worker = start();
  // A whole worker's start, claim and run, whose facts go to a route that takes 1.5 s to answer
  // each: on a machine whose every core is busy, longer than the patience of one wait.
  ASSERT_TRUE(
      testing::eventually([&] { return logged(log_messages(), "执行 " + std::string(kAttemptId)); },
                          4 * testing::kPatience));
  const std::size_t claims_at_end = platform_.requests(Route::kClaim).size();
  ASSERT_TRUE(platform_.wait_for(Route::kClaim, claims_at_end + 1));  // one replay after the end
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);

  EXPECT_TRUE(logged(log_messages(), "执行 " + std::string(kAttemptId) + " 成功："));
  // Empty claims came while the attempt reported its usage.
  EXPECT_GE(claims_at_end, 3u);
  std::map<std::string, int> accepted;
  for (const auto& request : platform_.requests(Route::kUsage)) {
    const auto body = Json::parse(request.request.body, nullptr, false);
    ++accepted[body["event"]["providerEventId"].get<std::string>()];
  }
  std::map<std::string, int> expected{{"old:3:usage:1", 1}};
  for (int n = 1; n <= 6; ++n) {
    expected[std::string(kAttemptId) + ":7:usage:" + std::to_string(n)] = 1;
  }
  EXPECT_EQ(accepted, expected);
  EXPECT_TRUE(std::filesystem::is_empty(spool.directory()));
}

// Facts an earlier version left in the spool with the umask's mode (0644; 0664 with the account's
// private group; a temporary file its writer never finished) are the runner's own: the idle
// replay sends each once and nothing is left. One that other accounts may write is set aside,
// with a log line naming it and why.
TEST_F(WorkerE2e, UsageFactsAnEarlierVersionStoredAreSentOnce) {
  agents_.install("claude", claude_turn(kAnswer));  // a worker with no agent claims nothing
  write_device();
  const auto spool = usage_spool::UsageSpool::create(root_ / "workspaces", kTenantId, kRunnerId);
  ASSERT_TRUE(private_dir::create(spool.directory()));
  const auto plant = [&](const std::string& event, mode_t mode, std::string_view extension) {
    const control_plane::UsageReport usage{event, "m", 1, 2, 0, 0, 10, 1700000000};
    std::filesystem::path file = spool.path(event);
    file.replace_extension(extension);
    write(file, usage_spool::fact_text("old", 3, "CLAUDE_CODE", usage));
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  };
  std::map<std::string, int> expected;
  for (const char* event : {"old:3:usage:1", "old:3:usage:2"}) {
    plant(event, 0644, ".json");
    expected[event] = 1;
  }
  plant("old:3:usage:3", 0644, ".tmp");
  expected["old:3:usage:3"] = 1;
  if (private_dir::private_group_of(::getegid(), ::geteuid())) {
    plant("old:3:usage:4", 0664, ".json");
    expected["old:3:usage:4"] = 1;
  }
  std::filesystem::path blocked = plant("old:3:usage:5", 0666, ".json");
  blocked.replace_extension(".blocked");
  platform_.set_responder(Route::kUsage, [](const testing::RecordedRequest&) {
    return testing::ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });
  auto worker = start();
  ASSERT_TRUE(platform_.wait_for(Route::kUsage, expected.size()));
  // Two replays after the one that sent them: nothing goes again.
  const std::size_t claims = platform_.requests(Route::kClaim).size();
  ASSERT_TRUE(platform_.wait_for(Route::kClaim, claims + 2));
  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  // The replay's notes go to standard error, as the runner's own lines do.
  EXPECT_EQ(ended.stderr_text,
            "用量补传隔离无效事实：组或其他账户可以写入用量文件（权限 0666）；文件已改名为 " +
                blocked.string() + "\n");

  std::map<std::string, int> accepted;
  for (const auto& request : platform_.requests(Route::kUsage)) {
    const auto body = Json::parse(request.request.body, nullptr, false);
    ++accepted[body["event"]["providerEventId"].get<std::string>()];
  }
  EXPECT_EQ(accepted, expected);
  std::vector<std::filesystem::path> left;
  for (const auto& item : std::filesystem::directory_iterator(spool.directory())) {
    left.push_back(item.path());
  }
  EXPECT_EQ(left, std::vector<std::filesystem::path>{blocked});
}

// SIGTERM while the platform refuses the finished attempt's terminal report for a moment: the
// worker keeps reporting within its stop grace and the success is delivered, not released. On a
// machine too busy for three tries within that grace the run is released instead, and then only
// once the grace has passed, as the worker's own log shows.
TEST_F(WorkerE2e, AStopDeliversADecidedResult) {
  agents_.install("claude", claude_turn(kAnswer));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  std::atomic<pid_t> worker_pid{-1};
  std::atomic<int> successes{0};
  platform_.set_responder(Route::kEvents, [&](const testing::RecordedRequest& request) {
    const auto body = Json::parse(request.body, nullptr, false);
    if (body["event"].value("kind", "") != "SUCCEEDED") {
      return testing::ScriptedResponse::json(200, "{}");
    }
    const int seen = ++successes;
    if (seen == 1) (void)signal_process(worker_pid.load(), SIGTERM);
    if (seen <= 2) return testing::problem_answer(503, "UNAVAILABLE");
    return testing::ScriptedResponse::json(200, "{}");
  });
  const test::WallClockSteps wall_clock;
  auto worker = start();
  worker_pid = worker.pid();
  ASSERT_TRUE(testing::eventually([&] { return successes.load() >= 1; }));
  const auto ended = stop(worker, SIGTERM);
  const auto messages = log_messages();
  EXPECT_EQ(ended.exit_code, 0) << ended.stderr_text << ::testing::PrintToString(messages);

  EXPECT_TRUE(logged(messages, "本机任务 Worker 已完成在途执行清理"));
  if (successes.load() < 3 && !platform_.requests(Route::kRelease).empty()) {
    const std::string log = read(config_ / "daemon.log");
    const auto stopping = test::logged_at(log, "本机任务 Worker 正在关闭");
    const auto released =
        test::logged_at(log, "执行 " + std::string(kAttemptId) + " 租约失效（" +
                                 std::string(execution_loop::kStoppingUndelivered) +
                                 std::string(execution_loop::kReleaseTaken) + "）");
    ASSERT_TRUE(stopping && released) << log;
    EXPECT_GE(wall_clock.longest(*released - *stopping),
              std::chrono::milliseconds(execution_loop::kStopDeliveryWindow).count())
        << "released before the stop's grace had passed\n"
        << log;
    EXPECT_EQ(successes.load(), 2) << log;
    return;
  }
  EXPECT_EQ(successes.load(), 3);  // refused twice, accepted once
  EXPECT_TRUE(platform_.requests(Route::kRelease).empty());
  EXPECT_TRUE(logged(messages, "执行 " + std::string(kAttemptId) + " 成功：仓库只有一个 README。"))
      << ::testing::PrintToString(messages);
}

TEST_F(WorkerE2e, ASecondWorkerIsRefused) {
  write_device();
  // Recorded without `daemon.identity`, as an older release or a start cut short leaves it.
  auto live = ChildProcess::spawn(this_program_running());
  ASSERT_TRUE(live.has_value());
  const std::string recorded = std::to_string(live->pid());
  write(config_ / "daemon.pid", recorded);

  auto plain = run({"daemon", "foreground"});
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.stdout_text, "");
  const std::string prefix =
      R"({"code":"CLI_DAEMON_ALREADY_RUNNING","component":"dravon-daemon","level":"ERROR","message":"已有守护进程正在运行","timestamp":")";
  EXPECT_TRUE(plain.stderr_text.starts_with(prefix)) << plain.stderr_text;
  EXPECT_TRUE(plain.stderr_text.ends_with("\"}\n")) << plain.stderr_text;
  const auto line = Json::parse(plain.stderr_text, nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["timestamp"].get<std::string>().size(),
            std::string("2026-01-01T08:00:00.000+08:00").size());

  auto enveloped = run({"--output", "json", "daemon", "foreground"});
  EXPECT_EQ(enveloped.exit_code, 2);
  EXPECT_EQ(enveloped.stdout_text, "");
  EXPECT_EQ(
      enveloped.stderr_text,
      R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_DAEMON_ALREADY_RUNNING","message":"已有守护进程正在运行","exit":2}})"
      "\n");
  EXPECT_EQ(read(config_ / "daemon.pid"), recorded);
  EXPECT_FALSE(std::filesystem::exists(config_ / "daemon.identity"));
  EXPECT_TRUE(platform_.requests().empty());
}

// A stop that arrives while the tools are still being probed ends the worker in order.
TEST_F(WorkerE2e, AStopDuringToolDetectionEndsInOrder) {
  const auto claude = agents_.install("claude", R"({"steps":[{"dump":true},{"sleep_ms":30000}]})");
  write_device();
  auto worker = start();
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(claude).empty(); }));
  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.stdout_text, "");
  EXPECT_EQ(ended.stderr_text, "");
  EXPECT_TRUE(platform_.requests().empty());
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2], "本机任务 Worker 正在关闭：已停止领取并取消在途 Provider");
  EXPECT_EQ(messages[4], "本机任务 Worker 已停止");
  // The probe that still ran was ended with its group.
  const auto probes = testing::FakeAgentDir::starts(claude);
  ASSERT_FALSE(probes.empty());
  for (const std::string& pid : probes) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(std::stoi(pid)); }))
        << pid;
  }
}

// The scan starts nothing once a stop has come: a look-up of claude that hangs is ended, and the
// version probe that the login shell's answer would have led to never starts.
TEST_F(WorkerE2e, AStopDuringToolDetectionStartsNoFurtherProbe) {
  const auto claude = agents_.install("claude", R"({"steps":[{"stdout":"2.1.0\n"}]})");
  const auto which = agents_.install(
      "which", R"({"runs":[{"args":["claude"],"steps":[{"dump":true},{"sleep_ms":30000}]}],)"
               R"("steps":[{"exit":1}]})");
  const auto shell = agents_.install(
      "login-shell", R"({"runs":[{"args":["-lc","command -v -- claude"],"steps":[{"stdout":")" +
                         claude.string() + R"(\n"}]}],"steps":[{"exit":1}]})");
  write_device();
  ChildCommand command;
  command.program = dravon::testing::dravon_program_path();
  command.arguments = {"daemon", "foreground"};
  command.environment = environment();
  std::erase_if(*command.environment,
                [](const std::string& entry) { return entry.starts_with("SHELL="); });
  command.environment->push_back("SHELL=" + shell.string());
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto worker = ChildProcess::spawn(command);
  ASSERT_TRUE(worker.has_value());
  // A busy machine may take long to bring the worker as far as the look-up.
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(which).empty(); }));
  const auto ended = stop(*worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.stderr_text, "");
  for (const std::string& pid : testing::FakeAgentDir::starts(which)) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(std::stoi(pid)); }))
        << pid;
  }
  EXPECT_TRUE(testing::FakeAgentDir::starts(claude).empty());
  EXPECT_TRUE(platform_.requests().empty());
  const auto messages = log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "本机任务 Worker 已停止");
}

// A starting worker ends what carries the mark of a keeper that is gone (it and the worker it
// served were killed), and nothing marked by a keeper that still runs, or not marked at all.
TEST_F(WorkerE2e, AStartingWorkerEndsWhatAKilledKeeperLeft) {
  const auto sleeper = [](std::optional<std::string> mark) {
    ChildCommand command;
    command.program = "/bin/sleep";
    command.arguments = {"600"};
    command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (mark) command.environment->push_back("DRAVON_RUN_KEEPER=" + *mark);
    return ChildProcess::spawn(command);
  };
  // Marks of this worker's installation, whose state is the configuration folder.
  write_device();
  ASSERT_TRUE(process_tree::configure_keeper_installation(config_.string()).has_value());
  const auto mark_of = [](pid_t pid) { return process_tree::keeper_mark(pid); };
  auto gone_keeper = sleeper(std::nullopt);
  ASSERT_TRUE(gone_keeper.has_value());
  const std::string gone_mark = mark_of(gone_keeper->pid());
  ASSERT_TRUE(gone_keeper->kill().has_value());
  ASSERT_TRUE(gone_keeper->wait().has_value());
  auto left = sleeper(gone_mark);
  auto kept = sleeper(mark_of(::getpid()));
  auto unmarked = sleeper(std::nullopt);
  ASSERT_TRUE(left && kept && unmarked);

  auto worker = start();
  // Logged once the worker has swept.
  ASSERT_TRUE(testing::eventually([&] { return !log_messages().empty(); }));
  EXPECT_TRUE(testing::eventually([&] { return left->try_wait().value().has_value(); }));
  EXPECT_FALSE(kept->try_wait().value().has_value());
  EXPECT_FALSE(unmarked->try_wait().value().has_value());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
}

// How many times the log says a worker started.
std::size_t worker_starts(const std::vector<std::string>& messages) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(),
      [](const std::string& message) { return message.starts_with("本机任务 Worker 已启动"); }));
}

// A worker killed as the end of its run reached the platform, before it could remove the run's
// workspace: the next worker of the installation removes what that run left, and only that, but
// for the run's mark, which tells it that the lease ran here.
TEST_F(WorkerE2e, AStartingWorkerRemovesTheWorkspaceAKilledWorkerLeft) {
  Json scenario = Json::parse(claude_turn(kAnswer));
  scenario["steps"].insert(scenario["steps"].begin(),
                           Json{{"write_file", {{"path", "out.txt"}, {"text", "built"}}}});
  agents_.install("claude", scenario.dump());
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  std::atomic<pid_t> worker_pid{-1};
  std::atomic<bool> killed{false};
  platform_.set_responder(Route::kEvents, [&](const testing::RecordedRequest& request) {
    const auto body = Json::parse(request.body, nullptr, false);
    if (body["event"].value("kind", "") == "SUCCEEDED" && !killed.exchange(true)) {
      (void)signal_process(worker_pid.load(), SIGKILL);
    }
    return testing::ScriptedResponse::json(200, "{}");
  });
  const std::filesystem::path workspaces = root_ / "workspaces";
  const std::filesystem::path attempt = workspaces / std::string(kAttemptId);
  auto first = start();
  worker_pid = first.pid();
  ASSERT_TRUE(testing::eventually([&] { return killed.load(); }));
  EXPECT_EQ(stop(first, SIGKILL).term_signal, SIGKILL);
  ASSERT_EQ(read(attempt / "7" / "repo" / "app" / "out.txt"), "built");
  // Beside it: a wait of the same worker handed to the platform, which a later lease restores,
  // and the message spill.
  const std::filesystem::path waiting = workspaces / "0190a5b0-0000-7000-8000-0000000000e1";
  write(waiting / "3" / "repo" / "app" / "notes.md", "第一轮");
  std::filesystem::copy_file(attempt / "7.run", waiting / "3.run");
  write(waiting / "3.wait", "");
  write(workspaces / ".message-spill" / "kept.3", "spilled");

  auto second = start();
  const auto started_twice = [&] { return worker_starts(log_messages()) == 2; };
  ASSERT_TRUE(testing::eventually(started_twice));
  const auto ended = stop(second, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);

  EXPECT_FALSE(std::filesystem::exists(attempt / "7"));
  EXPECT_TRUE(std::filesystem::exists(attempt / "7.run"));
  EXPECT_EQ(read(waiting / "3" / "repo" / "app" / "notes.md"), "第一轮");
  EXPECT_EQ(read(workspaces / ".message-spill" / "kept.3"), "spilled");
  EXPECT_EQ(ended.stderr_text.find("WORKSPACE_CLEANUP_INCOMPLETE"), std::string::npos);
}

// The agent of a root worker's run leaves a bind mount of a folder outside (on the same file
// system) and a tmpfs mounted in its workspace: when the run ends nothing on them changes and one
// line names the mount; a later worker's start goes no further there, and a file put outside
// meanwhile stays.
TEST_F(WorkerE2e, AMountAnAgentLeftInItsWorkspaceIsNeverCrossed) {
  if (const auto why = testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "mounts cannot be made here: " << *why;
  }
  const std::filesystem::path mounted = root_ / "mounted";
  Json scenario = Json::parse(claude_turn(kAnswer));
  scenario["steps"].insert(scenario["steps"].begin(),
                           {Json{{"write_file", {{"path", "started"}, {"text", "x"}}}},
                            Json{{"wait_for_file", mounted.string()}}});
  agents_.install("claude", scenario.dump());
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  const std::filesystem::path outside = root_ / "outside";
  write(outside / "f1", "outside");
  write(outside / "locked" / "in" / "k", "key");
  std::filesystem::permissions(outside / "locked", std::filesystem::perms(0500));
  write(outside / "ro" / "r", "read only");
  std::filesystem::permissions(outside / "ro", std::filesystem::perms(0));
  const std::filesystem::path attempt = root_ / "workspaces" / std::string(kAttemptId);
  const std::filesystem::path work = attempt / "7" / "repo" / "app";

  auto first = start();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(work / "started"); }));
  std::filesystem::create_directories(work / "deep" / "mnt");
  std::filesystem::create_directories(work / "tmp");
  auto bound = testing::TestMount::bind(outside, work / "deep" / "mnt");
  ASSERT_TRUE(bound.has_value()) << bound.error();
  auto tmpfs = testing::TestMount::tmpfs(work / "tmp");
  ASSERT_TRUE(tmpfs.has_value()) << tmpfs.error();
  write(work / "tmp" / "t", "on the tmpfs");
  const auto outside_before = testing::tree_snapshot(outside);
  const auto tmpfs_before = testing::tree_snapshot(work / "tmp");
  write(mounted, "");
  const auto finished = [&] {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
      return message.starts_with("执行 " + std::string(kAttemptId) + " 成功");
    });
  };
  ASSERT_TRUE(testing::eventually(finished));
  const auto ended = stop(first, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);

  EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
  EXPECT_EQ(testing::tree_snapshot(work / "tmp"), tmpfs_before);
  EXPECT_FALSE(std::filesystem::exists(work / "started"));
  EXPECT_FALSE(std::filesystem::exists(attempt / "7.run"));
  const std::string& err = ended.stderr_text;
  const std::size_t line = err.find("WORKSPACE_CLEANUP_INCOMPLETE");
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_EQ(err.find("WORKSPACE_CLEANUP_INCOMPLETE", line + 1), std::string::npos) << err;
  EXPECT_NE(err.find(" 是挂载点，运行器不跨越挂载点"), std::string::npos) << err;

  write(outside / "late", "put there after the run");
  const auto late_before = testing::tree_snapshot(outside);
  auto second = start();
  const auto started_twice = [&] { return worker_starts(log_messages()) == 2; };
  ASSERT_TRUE(testing::eventually(started_twice));
  const auto second_ended = stop(second, SIGTERM);
  EXPECT_EQ(second_ended.exit_code, 0);
  EXPECT_EQ(testing::tree_snapshot(outside), late_before);
  EXPECT_EQ(testing::tree_snapshot(work / "tmp"), tmpfs_before);
  EXPECT_EQ(second_ended.stderr_text.find("WORKSPACE_CLEANUP_INCOMPLETE"), std::string::npos);
}

// The worker makes a missing workspaces root at its start, the account's own alone. A work item
// that still fails on a local folder (a file where its attempt's folder goes) leaves one line in
// the worker's log naming that folder and the system's reason; the platform is told what it is
// always told, without the path.
TEST_F(WorkerE2e, AWorkItemThatFailsOnALocalFolderNamesItAndTheReasonInTheLog) {
  agents_.install("claude", claude_turn(kAnswer));
  write_device();
  const std::filesystem::path root = root_ / "workspaces";
  ASSERT_FALSE(std::filesystem::exists(root));
  auto worker = start();
  ASSERT_TRUE(testing::eventually([&] { return worker_starts(log_messages()) == 1; }));
  EXPECT_EQ(testing::permission_bits(root), 0700u);
  const std::filesystem::path attempt = root / std::string(kAttemptId);
  write(attempt, "a file where the attempt's folder goes");
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  const std::string failed = "执行 " + std::string(kAttemptId) + " 失败：";
  const auto ended_in_failure = [&] {
    const auto messages = log_messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.starts_with(failed); });
  };
  ASSERT_TRUE(testing::eventually(ended_in_failure));
  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  // The fence's folder below it is the first the system cannot reach.
  const std::string told =
      "工作区准备失败：工作区目录 " + (attempt / "7").string() + " 无法使用：Not a directory";
  std::size_t lines = 0;
  std::istringstream err(ended.stderr_text);
  for (std::string line; std::getline(err, line);) {
    const auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.value("code", "") != "WORKSPACE_PREPARATION_FAILED") continue;
    ++lines;
    EXPECT_EQ(parsed.value("message", ""), told);
    EXPECT_EQ(parsed.value("attemptId", ""), kAttemptId);
  }
  EXPECT_EQ(lines, 1u) << ended.stderr_text;
  bool reported = false;
  for (const auto& request : platform_.requests(Route::kEvents)) {
    if (request.request.body.find("WorkspaceIo") == std::string::npos) continue;
    reported = true;
    EXPECT_EQ(request.request.body.find(root.string()), std::string::npos) << request.request.body;
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(read(attempt), "a file where the attempt's folder goes");
}

// A workspaces root another account could rename in stops the worker's start, and `daemon start`,
// before anything is claimed: exit 2, naming the root, its owner, its mode and the command that
// mends it. Nothing in the root is written, changed or removed.
TEST_F(WorkerE2e, AWorkspacesRootOthersCouldRenameInStopsTheStart) {
  const std::filesystem::path root = root_ / "workspaces";
  for (const testing::FolderOwnership& c : testing::roots_others_could_rename_in()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    // What lies there: a workspace another run would own, and a leftover of this worker's.
    write(root / "0190a5b0-0000-7000-8000-0000000000e1" / "7" / "notes.md", "另一次执行");
    write(root / std::string(kAttemptId) / "7" / "left.txt", "left");
    ASSERT_TRUE(testing::give_ownership(root, c));
    const auto before = testing::tree_snapshot(root);
    agents_.install("claude", claude_turn(kAnswer));
    write_device();
    const bool foreign = c.owner != ::geteuid() && c.owner != 0;
    const std::string bits = (c.mode & S_IWOTH) != 0 ? "go-w " : "g-w ";
    const std::string mend = foreign ? "，可运行 chown " : "，可运行 chmod " + bits + root.string();
    for (const std::string action : {"foreground", "start"}) {
      SCOPED_TRACE(action);
      const auto result = run({"daemon", action, "--output", "json"});
      EXPECT_EQ(result.exit_code, 2);
      const auto envelope = Json::parse(result.stderr_text, nullptr, false);
      ASSERT_TRUE(envelope.is_object()) << result.stderr_text;
      const Json& error = envelope["error"];
      EXPECT_EQ(error.value("code", ""), "CLI_WORKSPACES_ROOT_UNSAFE");
      const std::string message = error.value("message", "");
      EXPECT_NE(message.find("工作区根目录 " + root.string() + " "), std::string::npos) << message;
      EXPECT_NE(message.find(private_dir::account_label(c.owner)), std::string::npos) << message;
      EXPECT_NE(message.find("权限 " + testing::octal_mode(c.mode)), std::string::npos) << message;
      EXPECT_NE(message.find(mend), std::string::npos) << message;
    }
    EXPECT_TRUE(platform_.requests(Route::kHeartbeat).empty());
    EXPECT_TRUE(platform_.requests(Route::kClaim).empty());
    EXPECT_FALSE(std::filesystem::exists(config_ / "daemon.pid"));
    EXPECT_EQ(testing::tree_snapshot(root), before);
    EXPECT_EQ(testing::permission_bits(root), c.mode);
  }
}

// With umask 002 an account's folders are open to its private group, which holds the account
// alone: a configuration folder, machine state folder and workspaces root such as these are the
// account's own, and a work item runs in them as in private ones.
TEST_F(WorkerE2e, FoldersOpenOnlyToTheAccountsPrivateGroupAreUsed) {
  if (!private_dir::private_group_of(::getegid(), ::geteuid())) {
    GTEST_SKIP() << "this account's group has other members";
  }
  const std::filesystem::path root = root_ / "workspaces";
  for (const std::filesystem::path& folder : {config_, home_ / ".dravon", root}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  }
  agents_.install("claude", claude_turn(kAnswer));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  auto worker = start();
  const auto finished = [&] {
    const auto events = platform_.requests(Route::kEvents);
    if (events.empty()) return false;
    const auto body = Json::parse(events.back().request.body, nullptr, false);
    return body.is_object() && body.contains("event") &&
           body["event"].value("kind", "") == "SUCCEEDED";
  };
  EXPECT_TRUE(testing::eventually(finished)) << ::testing::PrintToString(log_messages());
  EXPECT_EQ(stop(worker, SIGTERM).exit_code, 0);
  for (const std::filesystem::path& folder : {config_, root}) {
    EXPECT_EQ(testing::permission_bits(folder), 0775u) << folder;
  }
  // Only what other accounts could read of the machine state folder is taken.
  EXPECT_EQ(testing::permission_bits(home_ / ".dravon"), 0770u);
}

// A Claude Code turn that first writes `count` pieces of text `unit` as fast as it can, and makes
// the file `written` once they are all out.
std::string claude_flood(std::string_view unit, std::size_t count,
                         const std::filesystem::path& written) {
  Json scenario = Json::parse(claude_turn(kAnswer));
  const std::string line = text_delta_line(unit);
  Json& steps = scenario["steps"];
  steps.insert(
      steps.begin() + 2,
      Json{{"timed_lines", {{"text", line}, {"bytes", count * line.size()}, {"report", written}}}});
  return scenario.dump();
}

// The text the platform took, each batch once (a refused batch comes again under its sequence).
std::string delivered_text(const testing::FakePlatform& platform) {
  std::string text;
  std::uint64_t next = 1;
  for (const auto& request : platform.requests(Route::kMessages)) {
    const Json body = Json::parse(request.request.body, nullptr, false);
    if (!body.is_object()) continue;
    const std::uint64_t sequence = body.value("batchSequence", std::uint64_t{0});
    if (sequence != next) continue;
    ++next;
    for (const Json& message : body["messages"]) {
      if (message.value("kind", "") == "TEXT") text += message.value("content", "");
    }
  }
  return text;
}

// How long a worker is given to take in and send what an agent floods it with: many minutes of
// a busy machine. The ctest limit of these tests lies past it (slow_tests.cmake).
constexpr auto kFloodPatience = 12 * testing::kPatience;

// How many times `unit` opens `text` back to back.
std::size_t leading_units(const std::string& text, const std::string& unit) {
  std::size_t units = 0;
  while (text.compare(units * unit.size(), unit.size(), unit) == 0) ++units;
  return units;
}

// The worker started under a file-size limit (`ulimit -f`), through an outage long enough that
// what waits reaches the limit in the run's spill: the worker is not killed by SIGXFSZ; the spill
// stops, says so once, the rest waits in memory, and the run ends with every line delivered.
TEST_F(WorkerE2e, AFileSizeLimitStopsTheSpillNotTheWorker) {
  const std::string unit = std::string(999, 'q') + "\n";
  // 9 MiB: once 8 wait in memory the spill takes them in one write and meets its limit, and the
  // last MiB waits in memory after it.
  constexpr std::size_t kUnits = 9 << 10;
  const std::filesystem::path written = root_ / "written";
  agents_.install("claude", claude_flood(unit, kUnits, written));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  platform_.set_responder(Route::kMessages, [written](const testing::RecordedRequest&) {
    return std::filesystem::exists(written) ? testing::ScriptedResponse::json(200, "{}")
                                            : testing::ScriptedResponse::text(503, "away");
  });
  // Its diagnostic lines go to standard error, which launchd gives the log file: a file here too.
  const std::filesystem::path diagnostics = root_ / "worker.stderr";
  ChildCommand command;
  command.program = "/bin/sh";
  // 4096 blocks of 512 bytes: the spill meets the limit at 2 MiB.
  command.arguments = {"-c", "ulimit -f 4096 && exec \"$0\" daemon foreground 2>\"$1\"",
                       dravon::testing::dravon_program_path(), diagnostics.string()};
  command.environment = environment();
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto worker = ChildProcess::spawn(command);
  ASSERT_TRUE(worker.has_value());
  const std::string done = "执行 " + std::string(kAttemptId);
  // Masking and sending 9 MiB takes the worker about half a minute of its own time in a build
  // with sanitizers, and ten times that on a machine whose every core is busy.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return logged(log_messages(), done) ||
               worker->try_wait().value_or(std::nullopt).has_value();
      },
      kFloodPatience));
  const auto result = stop(*worker, SIGTERM);
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_EQ(result.exit_code, 0);

  EXPECT_TRUE(logged(log_messages(), done + " 成功：")) << ::testing::PrintToString(log_messages());
  const std::string text = delivered_text(platform_);
  EXPECT_EQ(leading_units(text, unit), kUnits);
  EXPECT_TRUE(text.substr(kUnits * unit.size()).starts_with("读完了。"));
  const std::string log = read(diagnostics);
  std::size_t stops = 0;
  for (std::size_t at = log.find("EXECUTION_MESSAGE_SPILL_STOPPED"); at != std::string::npos;
       at = log.find("EXECUTION_MESSAGE_SPILL_STOPPED", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_NE(log.find("文件大小上限"), std::string::npos);
}

// A worker killed while its run's messages wait in the spill leaves the file behind; the next
// worker of the installation removes it before it claims, and says so.
TEST_F(WorkerE2e, AStartingWorkerRemovesTheSpillOfAKilledOne) {
  const std::string unit = std::string(999, 'k') + "\n";
  agents_.install("claude", claude_flood(unit, 16 << 10, root_ / "written"));
  write_device();
  platform_.enqueue(Route::kClaim, testing::ScriptedResponse::json(200, claude_claim()));
  platform_.set_default(Route::kMessages, testing::ScriptedResponse::text(503, "away"));
  const std::filesystem::path folder = root_ / "workspaces" / ".message-spill";
  const auto spilled = [&] {
    std::error_code ec;
    return std::filesystem::exists(folder, ec) && !std::filesystem::is_empty(folder, ec);
  };
  auto killed = start();
  ASSERT_TRUE(testing::eventually(spilled, kFloodPatience));
  EXPECT_EQ(stop(killed, SIGKILL).term_signal, SIGKILL);
  ASSERT_TRUE(spilled()) << "a killed worker leaves its spill";

  auto next = start();
  const std::string swept = "已清除此前的任务 Worker 留下的 1 个消息暂存文件";
  ASSERT_TRUE(testing::eventually([&] { return logged(log_messages(), swept); }));
  EXPECT_FALSE(spilled());
  EXPECT_EQ(stop(next, SIGTERM).exit_code, 0);
  // What the second worker logged, from its start.
  auto messages = log_messages();
  const auto started = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& m) {
    return m.starts_with("本机任务 Worker 已启动");
  });
  ASSERT_NE(started, messages.rend());
  messages.erase(messages.begin(), started.base() - 1);
  const auto at = [&](std::string_view prefix) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_LT(at(swept), at("执行认领已启用")) << "swept before it claims";
}

TEST_F(WorkerE2e, TheDesktopModeNeedsAHandOff) {
  const auto result = run({"__dravon_desktop_runtime"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(
      result.stderr_text,
      R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"DESKTOP_RUNTIME_HANDOFF_REQUIRED","message":"Desktop 内置任务 Worker 必须由当前 Electron 会话启动","exit":2}})"
      "\n");
  EXPECT_TRUE(!std::filesystem::exists(config_) || std::filesystem::is_empty(config_));
}

struct RefusalCase {
  const char* name;
  Route route;
  testing::ScriptedResponse answer;
  std::string state;  // the health state that follows a block; empty when retried
};

// The case's name, so that its test is named alike in every build (and not by its bytes).
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// A blocked worker shows its cycles only through the refresh of its health record, here every
// other cycle (each about 2 seconds) instead of every fifth.
class WorkerRefusal : public WorkerE2e, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  static constexpr std::uint64_t kRefreshMillis = 4000;

  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.push_back(std::string(kHealthRefreshVariable) + "=" + std::to_string(kRefreshMillis));
    return env;
  }
};

// A block stops claims and heartbeats for the rest of the run; anything else is retried
// promptly, without the long poll.
TEST_P(WorkerRefusal, BlocksOrRetries) {
  const RefusalCase& c = GetParam();
  agents_.install("claude", kClaudeVersion);
  write_device();
  platform_.enqueue(c.route, c.answer);
  auto worker = start();
  if (c.state.empty()) {
    ASSERT_TRUE(platform_.wait_for(Route::kClaim, 2));
    const auto claims = platform_.requests(Route::kClaim);
    EXPECT_EQ(claims[0].request.body, capabilities_body(R"("CLAUDE_CODE",)", 3, 15000));
    EXPECT_EQ(claims[1].request.body, capabilities_body(R"("CLAUDE_CODE",)", 3, 0));
    EXPECT_GE(claims[1].at - claims[0].at, std::chrono::milliseconds(2000));
  } else {
    ASSERT_TRUE(await_health([&](const DaemonExecutionHealth& h) { return h.state == c.state; }));
    // An unchanged record is refreshed every kRefreshMillis, two cycles apart. The claim the
    // blocking cycle started may still be on its way, so counting starts at the first refresh;
    // until the next one, two more cycles go by.
    std::uint64_t last = read_health()->updated_at_millis;
    const auto next_refresh = [&] {
      const bool refreshed = await_health([&](const DaemonExecutionHealth& h) {
        return h.updated_at_millis > last && h.state == c.state;
      });
      last = read_health()->updated_at_millis;
      return refreshed;
    };
    ASSERT_TRUE(next_refresh());
    const std::size_t seen = platform_.requests().size();
    ASSERT_TRUE(next_refresh());
    EXPECT_EQ(platform_.requests().size(), seen);
  }
  EXPECT_EQ(stop(worker, SIGINT).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WorkerRefusal,
    ::testing::Values(
        RefusalCase{"claim401", Route::kClaim, testing::problem_answer(401, "RUNNER_AUTH_REQUIRED"),
                    "AUTH_REQUIRED"},
        RefusalCase{"claim404", Route::kClaim, testing::problem_answer(404, "NOT_FOUND"),
                    "INCOMPATIBLE"},
        RefusalCase{"heartbeatAuth", Route::kHeartbeat,
                    testing::problem_answer(401, " auth_required "), "AUTH_REQUIRED"},
        RefusalCase{"claim409", Route::kClaim,
                    testing::problem_answer(409, "RUNTIME_REGISTRATION_STATE_CHANGED"), ""},
        RefusalCase{"claim503", Route::kClaim,
                    testing::problem_answer(503, "UPSTREAM", "upstream answered HTTP 401"), ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace dravon::self_host
