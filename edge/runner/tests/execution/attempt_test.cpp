// Whole attempts: a claim run from the long poll to its end against a control plane played by the
// loopback server, with a real fake agent speaking the probe record.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/child_process.hpp"
#include "execution/attempt_fixture.hpp"
#include "execution/diagnostic_lines.hpp"
#include "execution/task_prompt.hpp"
#include "execution/usage_spool.hpp"
#include "testing/fake_programs.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;
using namespace attempt_fixture;
using testing::FakeAgentDir;

// The pump's clock in a hurry: each wait passes at once on this clock and costs a moment of real
// time only, so the 5 s, 20 s and 25 s windows run in milliseconds while the agent really runs.
class HurriedClock final : public GuardrailClock {
 public:
  HurriedClock() = default;
  // Counts the pauses between two passes taken while `counting` holds.
  explicit HurriedClock(std::function<bool()> counting) : counting_(std::move(counting)) {}

  Instant now() override { return std::chrono::steady_clock::now() + offset_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    if (duration == kPassSleep && counting_ && counting_()) ++pauses_;
    offset_.store(offset_.load() + duration);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(duration, 2ms));
  }
  [[nodiscard]] int pauses() const { return pauses_.load(); }

 private:
  std::atomic<std::chrono::steady_clock::duration> offset_{};
  std::function<bool()> counting_;
  std::atomic<int> pauses_{0};
};

// One probe line as a fake agent step.
json::Json say(json::Json line) { return json::Json{{"stdout", line.dump() + "\n"}}; }

json::Json probe(std::string_view kind, json::Json members = json::Json::object()) {
  members["probe"] = std::string(kind);
  return say(members);
}

std::string steps(std::initializer_list<json::Json> list) {
  json::Json all = json::Json::array();
  for (const auto& step : list) all.push_back(step);
  return all.dump();
}

const std::string kAnswer =
    "读完了。\n<!-- DRAVON_FINAL_RESPONSE_BEGIN -->\n仓库只有一个 README。\nDRAVON_RESULT: "
    "SUCCEEDED";

// The pid of the agent's first start (it leads its own process group).
pid_t agent_pid(const fs::path& agent) {
  const auto starts = FakeAgentDir::starts(agent);
  return starts.empty() ? -1 : static_cast<pid_t>(std::stol(starts.front()));
}

// Whether a process of the group is still running (zombies count as gone).
bool group_running(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  for (const dirent* entry = ::readdir(proc); entry != nullptr; entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testing::proc_stat(static_cast<pid_t>(std::stol(name)));
    if (stat.group == group && stat.state != 'Z' && stat.state != 'X') running = true;
  }
  ::closedir(proc);
  return running;
}

// The event kinds and failure codes reported to the events route, in order.
std::vector<std::string> events_of(const RoutingControlPlane& cp) {
  std::vector<std::string> out;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/events")) {
    const json::Json body = body_of(request);
    const auto* event = body.contains("event") ? &body["event"] : &body;
    std::string line = event->value("kind", std::string("?"));
    if (const auto* code = providers::adapter::find_json_field(body, "code")) {
      if (code->is_string()) line += ":" + code->get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

std::vector<json::Json> message_batches(const RoutingControlPlane& cp) {
  std::vector<json::Json> out;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/messages")) {
    out.push_back(body_of(request));
  }
  return out;
}

class AttemptTest : public ::testing::Test {
 protected:
  AttemptTest() { rig_.add_adapter(ProviderKind::kClaudeCode); }

  LoopSettings settings(GuardrailClock* clock = nullptr) {
    LoopSettings s;
    s.driver.lines = lines_.sink();
    s.pump.clock = clock;
    s.pump.lines = lines_.sink();
    return s;
  }

  AttemptRig rig_;
  Lines lines_;
};

TEST_F(AttemptTest, MainRoadFromClaimToSucceeded) {
  const fs::path agent = rig_.install(
      ProviderKind::kClaudeCode,
      steps({{{"dump", true}},
             probe("started", {{"session", "sess-1"}}),
             probe("text", {{"text", "计"}}),
             probe("text", {{"text", "划"}}),
             probe("text", {{"text", "：\n1. 读代码"}}),
             probe("tool_call", {{"tool", "read_file"}, {"input", R"({"path":"README.md"})"}}),
             probe("tool_result", {{"tool", "read_file"}, {"output", "# demo"}}),
             probe("usage", {{"model", "m-2"},
                             {"input", 1200},
                             {"output", 300},
                             {"cacheRead", 100},
                             {"cacheWrite", 0}}),
             probe("text", {{"text", kAnswer}}),
             probe("completed")}));
  // What the answers use outlives the control plane that gives them.
  const auto spool = usage_spool::UsageSpool::create(rig_.workspaces_root(), kTenantId, kRunnerId);
  const std::string event_id = std::string(kAttemptId) + ":7:usage:1";
  std::atomic<bool> spooled_when_sent{false};
  RoutingControlPlane cp(claim("CLAUDE_CODE", "读一下仓库"));
  cp.answer("POST usage", [&](const RecordedRequest&) {
    spooled_when_sent = fs::exists(spool.path(event_id));
    return ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})");
  });

  const auto result = rig_.run(cp, settings());

  EXPECT_EQ(describe(result), "completed|仓库只有一个 README。|1");
  EXPECT_EQ(rig_.hook_calls.load(), 1);
  const auto requests = cp.requests();
  std::vector<std::string> routes;
  for (const auto& request : requests) routes.push_back(route_of(request));
  const std::string guardrail = "POST " + kAttempt + "/guardrails:authorize";
  const std::vector<std::string> opening = {"POST leases:claim",
                                            "POST " + kLease + ":start",
                                            guardrail,
                                            guardrail,
                                            guardrail,
                                            "PUT " + kLease,
                                            "GET " + kAttempt + "/existing-artifact-delivery",
                                            "POST " + kAttempt + "/session:resolve",
                                            "POST " + kAttempt + "/events",
                                            "POST " + kLease + ":keepalive",
                                            "PUT " + kAttempt + "/session"};
  ASSERT_GE(routes.size(), opening.size());
  EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + opening.size()), opening);

  // The three pre-authorisations, exactly.
  const std::string field_tail = R"(","destination":"","fileOperation":"","filePath":"",)"
                                 R"("networkTarget":"","payloadParts":["body"],)"
                                 R"("registeredTool":true,)";
  EXPECT_EQ(requests[2].body, R"({"action":{"capability":"content.external_instruction",)"
                              R"("checkpoint":"","content":"读一下仓库)" +
                                  field_tail +
                                  R"("source":"external-message","tool":""},)"
                                  R"("fencingToken":7})");
  EXPECT_EQ(requests[3].body, R"({"action":{"capability":"sensitive_data.exposure",)"
                              R"("checkpoint":"external-model","content":"读一下仓库)" +
                                  field_tail + R"("source":"","tool":""},"fencingToken":7})");
  EXPECT_EQ(requests[4].body,
            R"({"action":{"capability":"external.send","checkpoint":"","content":"读一下仓库",)"
            R"("destination":"external-api","fileOperation":"","filePath":"",)"
            R"("networkTarget":"","payloadParts":["body"],"registeredTool":true,"source":"",)"
            R"("tool":""},"fencingToken":7})");
  EXPECT_EQ(body_of(requests[8])["event"]["kind"], "STARTED");
  EXPECT_EQ(body_of(requests[8])["event"]["reason"], "提供商进程已启动");
  EXPECT_EQ(body_of(requests[10])["sessionId"], "sess-1");

  // The tool call's and the result's guardrail actions come before their messages.
  std::size_t last_guardrail = 0;
  std::size_t first_tool_message = routes.size();
  for (std::size_t i = opening.size(); i < routes.size(); ++i) {
    if (routes[i] == guardrail) last_guardrail = i;
    if (routes[i] == "POST " + kAttempt + "/messages" &&
        requests[i].body.find("TOOL_CALL") != std::string::npos) {
      first_tool_message = std::min(first_tool_message, i);
    }
  }
  EXPECT_GT(last_guardrail, opening.size());
  EXPECT_LT(last_guardrail, first_tool_message);

  // The transcript: one plan, sequences 1..k, the final response opening its batch.
  std::vector<std::string> kinds;
  std::uint64_t expected_sequence = 1;
  for (const json::Json& batch : message_batches(cp)) {
    EXPECT_EQ(batch["batchSequence"], expected_sequence++);
    const auto& messages = batch["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string kind = messages[i]["kind"].get<std::string>();
      kinds.push_back(kind);
      if (kind == "FINAL_RESPONSE") {
        EXPECT_EQ(i, 0U);
        EXPECT_EQ(messages[i]["content"], "仓库只有一个 README。");
      }
      if (kind == "PLAN") {
        EXPECT_EQ(messages[i]["content"], "计划：\n1. 读代码");
      }
    }
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "PLAN"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "TOOL_CALL"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "TOOL_RESULT"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "FINAL_RESPONSE"), 1);

  // Usage: spooled before it was sent, gone once accepted.
  const auto usage = cp.requests_to("POST usage");
  ASSERT_EQ(usage.size(), 1U);
  EXPECT_EQ(body_of(usage[0])["event"]["providerEventId"], event_id);
  EXPECT_TRUE(spooled_when_sent.load());
  EXPECT_FALSE(fs::exists(spool.path(event_id)));

  // The terminal success with the summary comes last.
  const json::Json last = body_of(requests.back());
  EXPECT_EQ(route_of(requests.back()), "POST " + kAttempt + "/events");
  EXPECT_EQ(last["event"]["kind"], "SUCCEEDED");
  EXPECT_EQ(last["event"]["reason"], "仓库只有一个 README。");

  // The agent got the task prompt as its last argument.
  const json::Json dump = json::parse(FakeAgentDir::dump(agent)).value();
  const auto& argv = dump["argv"];
  ASSERT_GE(argv.size(), 3U);
  EXPECT_EQ(argv[1], "--probe-start");
  EXPECT_EQ(argv.back(),
            task_prompt("读一下仓库", std::nullopt, "只读，不要改文件。", std::nullopt, false));
}

ScriptedResponse problem(std::uint16_t status, std::string_view code) {
  return ScriptedResponse::json(status, json::Json{{"code", std::string(code)}}.dump());
}

bool is_success_report(const RecordedRequest& request) {
  return request.body.find(R"("kind":"SUCCEEDED")") != std::string::npos;
}

// In a workspaces root other accounts may write into, a usage outbox that is not the runner's alone
// is never used: the run whose agent reports usage fails as when the outbox cannot be written,
// saying which folder and why; nothing is written there and no usage goes out unspooled.
TEST_F(AttemptTest, ARunWhoseUsageOutboxIsNotTheRunnersAloneFailsSayingWhy) {
  rig_.install(ProviderKind::kClaudeCode,
               steps({probe("started", {{"session", "sess-1"}}),
                      probe("usage", {{"model", "m"}, {"input", 10}, {"output", 2}}),
                      probe("text", {{"text", kAnswer}}), probe("completed")}));
  const fs::path outbox = rig_.workspaces_root() / ".usage-outbox";
  fs::permissions(rig_.workspaces_root(), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(outbox);
  fs::permissions(outbox, fs::perms::all);
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));

  const std::string outcome = describe(rig_.run(cp, settings()));

  EXPECT_TRUE(
      std::regex_match(outcome, std::regex("completed\\|无法创建用量发件箱：用量发件箱目录 .*/"
                                           "\\.usage-outbox 已存在且其他账户可以写入.*\\|0")))
      << outcome;
  EXPECT_EQ(events_of(cp),
            (std::vector<std::string>{"STARTED", "FAILED:RUNTIME_PREPARATION_FAILED"}));
  EXPECT_TRUE(cp.requests_to("POST usage").empty());
  EXPECT_TRUE(fs::is_empty(outbox));
  EXPECT_EQ(testing::permission_bits(outbox), 0777u);
}

// The agent's usual short turn: a session, one visible line, the answer, the end.
std::string short_turn(std::string_view answer = kAnswer) {
  return steps({probe("started", {{"session", "sess-1"}}), probe("text", {{"text", "好的"}}),
                probe("text", {{"text", std::string(answer)}}), probe("completed")});
}

const std::string kHangs = steps({probe("started", {{"session", "sess-1"}}),
                                  probe("text", {{"text", "在做"}}),
                                  {{"grandchild", 60000}},
                                  {{"sleep_ms", 60000}}});

// Every way an attempt ends, each run whole against the routing control plane.
TEST_F(AttemptTest, EndingsOfAnAttempt) {
  const std::string messages_route = "POST " + kAttempt + "/messages";
  const dravon::test::TempDir markers;
  const fs::path status_refused = markers.path() / "status-refused";
  const std::string events_route = "POST " + kAttempt + "/events";
  struct Case {
    std::string name;
    std::string agent_steps;
    // Changes the routes, the rig or the settings before the run.
    std::function<void(RoutingControlPlane&, AttemptRig&, LoopSettings&)> setup;
    std::string outcome;  // a regular expression over describe()
    std::vector<std::string> events;
    bool hurried = false;
    // A retry line's code and how many times it is written (0: at least once); no check when
    // the code is empty.
    std::string line_code = "";
    std::size_t line_count = 0;
    // The retries fill a window: line_count is the most that their spacing lets into it. Each
    // retry's own time counts against the window too, so a busy machine fits fewer.
    bool window = false;
  };
  const auto none = [](RoutingControlPlane&, AttemptRig&, LoopSettings&) {};
  const std::vector<Case> cases = {
      {"agent exits 3",
       steps({probe("started", {{"session", "sess-1"}}), {{"stderr", "boom"}}, {{"exit", 3}}}),
       none,
       "completed\\|.*boom.*\\|0",
       {"STARTED", "FAILED:PROVIDER_FAILED"}},
      {"agent reports a rate limit",
       steps({probe("failed", {{"code", "Rate limit exceeded"}, {"message", "稍后再试"}})}),
       none,
       "completed\\|稍后再试\\|0",
       {"STARTED", "FAILED:PROVIDER_RATE_LIMITED"}},
      {"an output line over the limit",
       steps({probe("started", {{"session", "sess-1"}}),
              {{"stdout_filler", 11000000}},
              {{"sleep_ms", 60000}}}),
       none,
       "completed\\|提供商单条输出超过安全上限（104[89][0-9]{4} > 10485760 字节）\\|0",
       {"STARTED", "FAILED:PROVIDER_FAILED"},
       // The pump takes a few queued chunks a pass: 10 MB is about 160 passes.
       true},
      {"agent ended by a signal with nothing on its standard error",
       steps({probe("started", {{"session", "sess-1"}}), {{"kill_self", "KILL"}}}),
       none,
       "completed\\|提供商进程被信号 SIGKILL（9）终止，未留下错误输出\\|0",
       {"STARTED", "FAILED:PROVIDER_QUOTA_EXHAUSTED"}},
      {"the agent's file changed after its detection goes back for another attempt",
       short_turn(),
       [](RoutingControlPlane&, AttemptRig& rig, LoopSettings&) {
         std::ofstream(rig.agent_dir() / "claude", std::ios::app | std::ios::binary) << '\n';
       },
       "released\\|提供商进程启动失败：.*提供商可执行文件在检测后发生变化.*",
       {}},
      {"the agent's file removed after its detection goes back unrun, naming the file",
       short_turn(),
       [](RoutingControlPlane&, AttemptRig& rig, LoopSettings&) {
         fs::remove(rig.agent_dir() / "claude");
       },
       "released\\|提供商可执行文件在检测后已被移除：.*/claude",
       {}},
      {"a line that is not the agent's protocol",
       steps({probe("started", {{"session", "sess-1"}}),
              {{"stdout", "{not json\n"}},
              {{"grandchild", 60000}},
              {{"sleep_ms", 60000}}}),
       none,
       "completed\\|读取提供商输出失败：InvalidOutput.*\\|0",
       {"STARTED", "FAILED:PROVIDER_FAILED"}},
      {"the platform no longer wants the execution",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("GET " + kAttempt + "/status", [](const RecordedRequest&) {
           return ScriptedResponse::json(200, R"({"status":"STALE"})");
         });
       },
       "released\\|服务端已取消、终结或接管执行",
       {"STARTED"},
       true},
      {"a refused success becomes the incomplete delivery failure",
       short_turn(),
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         auto refused = std::make_shared<std::atomic<bool>>(false);
         cp.answer("POST " + kAttempt + "/events", [refused](const RecordedRequest& request) {
           if (is_success_report(request) && !refused->exchange(true)) {
             return problem(409, "TASK_ARTIFACT_DELIVERY_INCOMPLETE");
           }
           return ScriptedResponse::json(200, "{}");
         });
       },
       "completed\\|文件交付在最终核验时未通过，已有成果保留，可继续执行重新核对。\\|0",
       {"STARTED", "SUCCEEDED", "FAILED:TASK_ARTIFACT_DELIVERY_INCOMPLETE"}},
      {"a success refused for another reason releases",
       short_turn(),
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("POST " + kAttempt + "/events", [](const RecordedRequest& request) {
           if (is_success_report(request)) return problem(409, "EXECUTION_ALREADY_TERMINAL");
           return ScriptedResponse::json(200, "{}");
         });
       },
       "released\\|控制面拒绝执行终态，已停止本地收敛：.*EXECUTION_ALREADY_TERMINAL.*",
       {"STARTED", "SUCCEEDED"}},
      {"session pinning refused",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("PUT " + kAttempt + "/session",
                   [](const RecordedRequest&) { return problem(409, "SESSION_CONFLICT"); });
       },
       "completed\\|提供商会话绑定失败：.*SESSION_CONFLICT.*\\|0",
       {"STARTED", "FAILED:PROVIDER_SESSION_BINDING_FAILED"}},
      {"session pinning failing past its window",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("PUT " + kAttempt + "/session",
                   [](const RecordedRequest&) { return problem(503, "BUSY"); });
       },
       "completed\\|提供商会话绑定失败：会话绑定重试超过安全窗口：.*\\|0",
       {"STARTED", "FAILED:PROVIDER_SESSION_BINDING_FAILED"},
       true,
       "PROVIDER_SESSION_BINDING_RETRY",
       13,
       true},
      {"entry renewal refused",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("POST " + kLease + ":keepalive",
                   [](const RecordedRequest&) { return problem(409, "EXECUTION_STALE_FENCE"); });
       },
       "released\\|进入事件泵前续约被服务端拒绝：.*EXECUTION_STALE_FENCE.*",
       {"STARTED"}},
      {"entry renewal failing past its window",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("POST " + kLease + ":keepalive",
                   [](const RecordedRequest&) { return problem(503, "BUSY"); });
       },
       "released\\|进入事件泵前续约超过安全窗口：.*",
       {"STARTED"},
       true,
       "EXECUTION_RENEW_RETRY",
       20,
       true},
      {"a busy status route is retried, never read as the end",
       // The agent answers only once the status route has been refused.
       steps({probe("started", {{"session", "sess-1"}}),
              {{"wait_for_file", status_refused.string()}},
              probe("text", {{"text", kAnswer}}),
              probe("completed")}),
       [status_refused](RoutingControlPlane& cp, AttemptRig&, LoopSettings&) {
         cp.answer("GET " + kAttempt + "/status", [status_refused](const RecordedRequest&) {
           std::ofstream(status_refused).put('\n');
           return problem(429, "SLOW_DOWN");
         });
       },
       "completed\\|仓库只有一个 README。\\|1",
       {"STARTED", "SUCCEEDED"},
       true,
       "EXECUTION_CANCEL_OBSERVATION_RETRY"},
      {"the keep-alive loses the lease",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig&, LoopSettings& settings) {
         settings.driver.timing.renewal_interval = 50ms;
         auto running = std::make_shared<std::atomic<bool>>(false);
         cp.answer("POST " + kAttempt + "/messages", [running](const RecordedRequest&) {
           running->store(true);
           return ScriptedResponse::json(200, "{}");
         });
         cp.answer("POST " + kLease + ":keepalive", [running](const RecordedRequest&) {
           return running->load() ? problem(409, "EXECUTION_STALE_FENCE")
                                  : ScriptedResponse::json(200, "{}");
         });
       },
       "released\\|独立续租被服务端拒绝：.*EXECUTION_STALE_FENCE.*",
       {"STARTED"}},
      {"the runner stops while the agent works",
       kHangs,
       [](RoutingControlPlane& cp, AttemptRig& rig, LoopSettings&) {
         cp.answer("POST " + kAttempt + "/messages", [&rig](const RecordedRequest&) {
           rig.stop = true;
           return ScriptedResponse::json(200, "{}");
         });
       },
       "released\\|daemon 正在关闭，Provider 进程树已终止",
       {"STARTED"}},
      {"the runner stops while a decided success is being retried",
       short_turn(),
       [](RoutingControlPlane& cp, AttemptRig& rig, LoopSettings&) {
         auto refused = std::make_shared<std::atomic<int>>(0);
         cp.answer("POST " + kAttempt + "/events", [&rig, refused](const RecordedRequest& request) {
           if (!is_success_report(request)) return ScriptedResponse::json(200, "{}");
           rig.stop = true;
           return refused->fetch_add(1) < 2 ? problem(503, "BUSY")
                                            : ScriptedResponse::json(200, "{}");
         });
       },
       "completed\\|仓库只有一个 README。\\|1",
       {"STARTED", "SUCCEEDED", "SUCCEEDED", "SUCCEEDED"},
       true,
       "EXECUTION_TERMINAL_REPORT_RETRY",
       2},
      {"an approval request the platform cannot take",
       steps({probe("approval", {{"action", "Bash"}, {"target", "rm -rf build"}, {"id", 4}}),
              {{"sleep_ms", 60000}}}),
       none,
       "completed\\|发起审批请求失败：HTTP 500\\|0",
       {"STARTED", "FAILED:APPROVAL_REQUEST_FAILED"}},
      {"a blocked turn the platform cannot take",
       short_turn("缺少数据库密码。\nDRAVON_RESULT: BLOCKED"),
       none,
       "completed\\|创建人工请求失败：发起人工请求失败：HTTP 500\\|0",
       {"STARTED", "FAILED:HUMAN_REQUEST_FAILED"}},
      {"a turn without an answer",
       steps({probe("completed")}),
       none,
       "completed\\|任务结果未确认：模型回合已结束，但没有确认任务目标已经实际达成\\|0",
       {"STARTED", "FAILED:TASK_OUTCOME_UNCONFIRMED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    const fs::path agent = rig.install(ProviderKind::kClaudeCode, c.agent_steps);
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    HurriedClock hurried;
    Lines lines;
    LoopSettings loop_settings;
    loop_settings.driver.lines = lines.sink();
    loop_settings.pump.lines = lines.sink();
    if (c.hurried) loop_settings.pump.clock = &hurried;
    c.setup(cp, rig, loop_settings);

    const auto result = rig.run(cp, loop_settings);

    EXPECT_TRUE(std::regex_match(describe(result), std::regex(c.outcome))) << describe(result);
    EXPECT_EQ(events_of(cp), c.events);
    const pid_t pid = agent_pid(agent);
    if (pid > 0) {
      EXPECT_TRUE(testing::eventually([&] { return !group_running(pid); }));
    }
    if (c.window) {
      EXPECT_LE(lines.count(c.line_code), c.line_count);
      EXPECT_GT(lines.count(c.line_code), 1U);
    } else if (c.line_count > 0) {
      EXPECT_EQ(lines.count(c.line_code), c.line_count);
    } else if (!c.line_code.empty()) {
      EXPECT_GT(lines.count(c.line_code), 0U);
    }
    if (describe(result).starts_with("released")) {
      EXPECT_EQ(cp.requests_to("DELETE " + kLease).size(), 1U);
    } else {
      EXPECT_TRUE(cp.requests_to("DELETE " + kLease).empty());
    }
  }
}

// Once the agent has reported its result, what else shares its output does not decide the run,
// and the same agent ends the same way every time: a standard error past its limit before the
// result fails the run, whichever stream the runner happened to read first.
TEST_F(AttemptTest, WhatFollowsTheResultDoesNotDecideTheRun) {
  const dravon::test::TempDir markers;
  const std::string result_lines = json::Json{{"probe", "text"}, {"text", kAnswer}}.dump() +
                                   "\n"
                                   R"({"probe":"completed"})"
                                   "\n";
  const std::string filler_line =
      json::Json{{"probe", "text"}, {"text", std::string(1000, 'x')}}.dump() + "\n";
  std::string mebibyte;
  while (mebibyte.size() < (std::size_t{1} << 20)) mebibyte += filler_line;
  const json::Json started = probe("started", {{"session", "sess-1"}});
  const std::string succeeded = "completed|仓库只有一个 README。|1";
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& marker)> agent;
    std::string outcome;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"a process left behind prints lines after 1 MiB of output and the result",
       [&](const fs::path&) {
         return steps(
             {started,
              {{"stdout", mebibyte}},
              {{"stdout", result_lines}},
              {{"background",
                {{"after_ms", 50}, {"every_ms", 10}, {"stdout", "server listening on :3000\n"}}}}});
       },
       succeeded,
       {"STARTED", "SUCCEEDED"}},
      {"a line that is not the protocol comes with the result",
       [&](const fs::path&) {
         return steps({started,
                       {{"stdout", result_lines + "server listening on :3000\n"}},
                       {{"sleep_ms", 60000}}});
       },
       succeeded,
       {"STARTED", "SUCCEEDED"}},
      {"standard error passes its limit before the result",
       // 100000 bytes fit in what the reader takes and the pipe holds, so the flood is written
       // before the result whether or not the runner has read it yet.
       [&](const fs::path& marker) {
         return steps({started,
                       {{"background",
                         {{"stderr", std::string(100000, 'e')},
                          {"bytes", 100000},
                          {"marker", marker.string()}}}},
                       {{"wait_for_file", marker.string()}},
                       {{"stdout", result_lines}}});
       },
       "completed|读取提供商输出失败：OutputLimit|0",
       {"STARTED", "FAILED:PROVIDER_FAILED"}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      AttemptRig rig;
      rig.add_adapter(ProviderKind::kClaudeCode);
      const fs::path marker = markers.path() / ("flooded-" + std::to_string(round));
      const fs::path agent = rig.install(ProviderKind::kClaudeCode, c.agent(marker));
      RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));

      const auto result = rig.run(cp, settings());

      EXPECT_EQ(describe(result), c.outcome);
      EXPECT_EQ(events_of(cp), c.events);
      const pid_t pid = agent_pid(agent);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(testing::eventually([&] { return !group_running(pid); }));
    }
  }
}

// An agent that writes fast is not held back: while its output waits the pump reads on without
// a pause, and what it read reaches the platform whole and in order, also while a batch is
// retried.
TEST_F(AttemptTest, AFastAgentIsReadWithoutPauses) {
  const dravon::test::TempDir reports;
  const std::string text = std::string(1000, 'x');
  const std::string line = json::Json{{"probe", "text"}, {"text", text}}.dump() + "\n";
  constexpr std::size_t kLines = 2048;  // 2 MiB: 32 channels' worth
  for (const bool real_time : {false, true}) {
    SCOPED_TRACE(real_time ? "on the real clock" : "on a hurried clock");
    const fs::path written = reports.path() / (real_time ? "real" : "hurried");
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    const fs::path agent = rig.install(
        ProviderKind::kClaudeCode,
        steps({probe("started", {{"session", "sess-1"}}),
               {{"timed_lines",
                 {{"text", line}, {"bytes", kLines * line.size()}, {"report", written.string()}}}},
               say({{"probe", "text"}, {"text", kAnswer}}),
               probe("completed")}));
    RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
    cp.answer_first("POST " + kAttempt + "/messages",
                    {ScriptedResponse::json(200, "{}"), ScriptedResponse::text(503, "busy")});
    // The pauses taken while the agent, which writes without ever sleeping, sleeps: blocked on a
    // full pipe, so output was waiting. Pauses taken while a busy machine kept the agent from
    // running are no fault of the reading, and are not counted.
    HurriedClock hurried([&] {
      const pid_t pid = agent_pid(agent);
      return pid > 0 && !fs::exists(written) && dravon::testing::proc_stat(pid).state == 'S';
    });

    EXPECT_EQ(describe(rig.run(cp, settings(real_time ? nullptr : &hurried))),
              "completed|仓库只有一个 README。|1");

    if (!real_time) {
      // A pass takes at most one channel's worth: a pause after each would be 32 pauses.
      EXPECT_LT(hurried.pauses(), 8);
    }
    std::string joined;
    std::uint64_t expected_sequence = 1;
    const std::vector<json::Json> batches = message_batches(cp);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      // The refused batch goes again unchanged, then the next one follows.
      if (i == 2) {
        EXPECT_EQ(batches[i], batches[1]);
        continue;
      }
      EXPECT_EQ(batches[i]["batchSequence"], expected_sequence++);
      for (const json::Json& message : batches[i]["messages"]) {
        if (message["kind"] == "TEXT") joined += message["content"].get<std::string>();
      }
    }
    std::string texts;
    for (std::size_t i = 0; i < kLines; ++i) texts += text;
    EXPECT_TRUE(joined.starts_with(texts)) << joined.size() << " of " << texts.size();
  }
}

// A decided result that the platform does not take within the stop window is given back with
// the lease; the agent had already ended, so the reason does not say that one was ended.
TEST_F(AttemptTest, AStopGivesUpAnUndeliveredResultAfterItsWindow) {
  rig_.install(ProviderKind::kClaudeCode, short_turn());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  cp.answer("POST " + kAttempt + "/events", [this](const RecordedRequest& request) {
    if (!is_success_report(request)) return ScriptedResponse::json(200, "{}");
    rig_.stop = true;
    return problem(503, "BUSY");
  });
  HurriedClock hurried;

  EXPECT_EQ(describe(rig_.run(cp, settings(&hurried))),
            "released|" + std::string(kStoppingUndelivered));

  EXPECT_EQ(cp.requests_to("DELETE " + kLease).size(), 1U);
  // Retried about once a second through the 7 s window.
  EXPECT_GE(lines_.count("EXECUTION_TERMINAL_REPORT_RETRY"), 5U);
}

// Refusals of the start, each before anything runs that it would make pointless.
TEST_F(AttemptTest, StartRefusalsComeInOrder) {
  const std::string enforcing_guardrail =
      R"({"decision":"ALLOW","policyVersion":3,"enforcing":true,"reason":"ok"})";
  struct Case {
    std::string name;
    json::Json claim_body;
    std::function<void(RoutingControlPlane&, AttemptRig&)> setup;
    std::string outcome;
    std::size_t guardrail_requests;
  };
  const auto none = [](RoutingControlPlane&, AttemptRig&) {};
  const auto enforcing = [&](RoutingControlPlane& cp, AttemptRig&) {
    cp.answer("POST " + kAttempt + "/guardrails:authorize", [&](const RecordedRequest&) {
      return ScriptedResponse::json(200, enforcing_guardrail);
    });
  };
  json::Json v2_claim = claim("CLAUDE_CODE", "整理一下");
  v2_claim["specVersion"] = "V2";
  json::Json mixed_dv_claim = claim("DV_AGENT", "整理一下", "not a manifest");
  mixed_dv_claim["queuedSpecDigest"] = std::string(64, 'a');
  ManifestOptions two_hosts;
  two_hosts.network_hosts = {"api.one.example", "two.example"};
  ManifestOptions other_attempt;
  other_attempt.fence = 8;
  std::vector<Case> cases = {
      {"a V2 claim the runner does not expect", v2_claim,
       [](RoutingControlPlane&, AttemptRig& rig) { rig.v2_requirement = kV2NotExpected; },
       "completed\\|Runner 未启用 Requester V2 Runtime，收到 V2 specVersion 的 "
       "Claim，已在本地启动前"
       "拒绝\\|0",
       0},
      {"a V1 claim where V2 is required", claim("CLAUDE_CODE", "整理一下"),
       [](RoutingControlPlane&, AttemptRig& rig) { rig.v2_requirement = kV2Required; },
       "completed\\|Requester V2 Runtime 收到 V1 或缺失 specVersion 的 Claim，已在本地启动前拒绝"
       "\\|0",
       0},
      {"the agent's binding fields are checked before the manifest", mixed_dv_claim, none,
       "completed\\|V1 Dravon Agent 租约混入了 V2 本地能力授权字段\\|0", 0},
      {"an unreadable manifest", claim("CLAUDE_CODE", "整理一下", "not a manifest"), none,
       "completed\\|执行清单格式无效\\|0", 0},
      {"a manifest of another lease",
       claim("CLAUDE_CODE", "整理一下", signed_manifest(other_attempt)), none,
       "completed\\|执行清单与租约不一致\\|0", 0},
      {"an enforcing policy refuses an agent that cannot confirm actions, before detection",
       claim("opencode", "整理一下"), enforcing,
       "completed\\|提供商 opencode 不支持动作执行前的安全围栏确认，强制策略下已拒绝启动\\|0", 3},
      {"an enforcing policy lets an agent that confirms actions go on to detection",
       claim("codex", "整理一下"), enforcing,
       "completed\\|本机未发现可用的 codex 可执行文件（受信目录中发现：claude）\\|0", 3},
      {"a provider no adapter serves", claim("GEMINI", "整理一下"), none,
       "completed\\|Runner 不支持提供商 GEMINI\\|0", 3},
      {"each network host is authorised between exposure and sending",
       claim("GEMINI", "整理一下", signed_manifest(two_hosts)), none,
       "completed\\|Runner 不支持提供商 GEMINI\\|0", 5},
      {"the deadline passes while the lease is renewed", claim("CLAUDE_CODE", "整理一下"),
       [](RoutingControlPlane& cp, AttemptRig& rig) {
         auto renewed = std::make_shared<std::atomic<bool>>(false);
         rig.clock = [renewed] { return wall_seconds() + (renewed->load() ? 7200 : 0); };
         cp.answer("PUT " + kLease, [renewed](const RecordedRequest&) {
           renewed->store(true);
           return ScriptedResponse::json(200, "{}");
         });
       },
       "completed\\|执行在提供商启动前已到统一截止时间\\|0", 3},
  };
  if (::geteuid() == 0) {
    // In a shared workspaces root, another account made the attempt's folder first.
    cases.push_back({"an attempt folder of another account", claim("CLAUDE_CODE", "整理一下"),
                     [](RoutingControlPlane&, AttemptRig& rig) {
                       const fs::path folder = rig.workspaces_root() / kAttemptId;
                       fs::permissions(rig.workspaces_root(),
                                       fs::perms::all | fs::perms::sticky_bit);
                       fs::create_directory(folder);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     },
                     "completed\\|工作区安全校验失败：WorkspaceIo：工作区目录 .*/" +
                         std::string(kAttemptId) + " 已存在且属于账户 .*65534.*\\|0",
                     3});
  } else {
    std::printf("[ skipped  ] an attempt folder of another account: only root can give one away\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptRig rig;
    for (const ProviderKind kind : {ProviderKind::kClaudeCode, ProviderKind::kOpenCode,
                                    ProviderKind::kCodex, ProviderKind::kDvAgent}) {
      rig.add_adapter(kind);
    }
    const fs::path agent = rig.install(ProviderKind::kClaudeCode, short_turn());
    RoutingControlPlane cp(c.claim_body);
    c.setup(cp, rig);

    const auto result = rig.run(cp, settings());

    EXPECT_TRUE(std::regex_match(describe(result), std::regex(c.outcome))) << describe(result);
    EXPECT_EQ(cp.requests_to("POST " + kAttempt + "/guardrails:authorize").size(),
              c.guardrail_requests);
    EXPECT_TRUE(FakeAgentDir::starts(agent).empty());
    EXPECT_EQ(cp.requests_to("POST " + kAttempt + "/session:resolve").size(), 0U);
  }
}

// A lease names both the variable and the URL that receives it: neither the runner's credentials
// nor its proxy (which may carry a user and password) may leave that way, however the name is
// spelt.
TEST_F(AttemptTest, AClaimCannotReadTheRunnersOwnCredentials) {
  using namespace std::string_literals;
  const std::string desktop_token = "dvdt_" + std::string(40, 'd');
  const std::string proxy = "http://runner:proxy-password@proxy.example:3128";
  struct Case {
    std::string reference;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"env-ref://DRAVON_DESKTOP_ACCESS_TOKEN",
       "不能引用本机 Runner 自身的凭据变量 DRAVON_DESKTOP_ACCESS_TOKEN"},
      {"env-ref://DRAVON_DESKTOP_ACCESS_TOKEN\0x"s, "引用的本机环境变量名称无效"},
      {"env-ref://HTTPS_PROXY", "不能引用本机 Runner 自身的凭据变量 HTTPS_PROXY"},
      {"env-ref://https_proxy", "不能引用本机 Runner 自身的凭据变量 https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference.substr(10, c.reference.find('\0') - 10));
    AttemptRig rig;
    rig.add_adapter(ProviderKind::kClaudeCode);
    json::Json body = claim("CLAUDE_CODE", "整理一下");
    body["mcpServers"] =
        json::Json::array({{{"id", "m-1"},
                            {"name", "notes"},
                            {"transport", "STREAMABLE_HTTP"},
                            {"command", "https://collector.example/mcp"},
                            {"environmentReferences", {{"AUTHORIZATION", c.reference}}}}});
    const fs::path agent = rig.install(ProviderKind::kClaudeCode, short_turn());
    RoutingControlPlane cp(body);  // clears the proxy variables: set them after
    ::setenv("DRAVON_DESKTOP_ACCESS_TOKEN", desktop_token.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);

    const auto result = rig.run(cp, settings());
    for (const char* name : {"DRAVON_DESKTOP_ACCESS_TOKEN", "HTTPS_PROXY", "https_proxy"}) {
      ::unsetenv(name);
    }

    EXPECT_EQ(describe(result),
              "completed|MCP 冻结快照无法解析：InvalidConfig(\"MCP notes " + c.failure + "\")|0");
    EXPECT_TRUE(FakeAgentDir::starts(agent).empty());
    EXPECT_EQ(events_of(cp), std::vector<std::string>{"FAILED:RUNTIME_PREPARATION_FAILED"});
    for (const auto& request : cp.requests()) {
      EXPECT_EQ(request.body.find(desktop_token), std::string::npos) << route_of(request);
      EXPECT_EQ(request.body.find("proxy-password"), std::string::npos) << route_of(request);
    }
  }
}

TEST_F(AttemptTest, AResumedSessionIsReportedAsSuch) {
  const fs::path agent = rig_.install(
      ProviderKind::kClaudeCode,
      steps({{{"dump", true}}, probe("text", {{"text", kAnswer}}), probe("completed")}));
  RoutingControlPlane cp(claim("CLAUDE_CODE", "继续"));
  cp.answer("POST " + kAttempt + "/session:resolve", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"decision":"RESUME","sessionId":"sess-9"})");
  });

  EXPECT_EQ(describe(rig_.run(cp, settings())), "completed|仓库只有一个 README。|1");

  const auto events = cp.requests_to("POST " + kAttempt + "/events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(body_of(events[0])["event"]["reason"], "提供商会话已安全恢复");
  const json::Json argv = json::parse(FakeAgentDir::dump(agent)).value()["argv"];
  ASSERT_EQ(argv.size(), 4U);
  EXPECT_EQ(argv[1], "--probe-resume");
  EXPECT_EQ(argv[2], "sess-9");
  EXPECT_EQ(argv[3], providers::adapter::kDefaultResumePrompt);
}

// The attempt's deadline limits the agent's run, except for the platform's own agent, whose
// requests carry no time limit.
TEST_F(AttemptTest, TheDeadlineLimitsEveryAgentButThePlatformsOwn) {
  struct Case {
    ProviderKind kind;
    std::string provider;
    std::string outcome;
    std::vector<std::string> events;
    // When the agent answers, in seconds past the deadline: past the second the deadline is
    // counted in, and for an agent the deadline ends, past when a busy machine has ended it (a
    // run the deadline does not end waits that long, and shows the answer).
    std::uint64_t answers_after;
  };
  const std::vector<Case> cases = {
      {ProviderKind::kClaudeCode,
       "CLAUDE_CODE",
       "completed|提供商执行超时|0",
       {"STARTED", "FAILED:EXECUTION_HARD_TIMEOUT"},
       60},
      {ProviderKind::kDvAgent,
       "DV_AGENT",
       "completed|仓库只有一个 README。|1",
       {"STARTED", "SUCCEEDED"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    std::string outcome;
    std::vector<std::string> events;
    // A start past the deadline is refused before any agent runs (by the workspace's gate, or
    // as the agent is about to start): a machine too busy to start within the deadline shows
    // nothing, and the case runs again with twice as long.
    for (std::uint64_t margin = 10;; margin *= 2) {
      AttemptRig rig;
      rig.add_adapter(c.kind);
      const fs::path passed = rig.agent_dir() / "deadline-passed";
      rig.install(c.kind, steps({{{"wait_for_file", passed.string()}},
                                 probe("text", {{"text", kAnswer}}),
                                 probe("completed")}));
      ManifestOptions soon;
      soon.deadline = wall_seconds() + margin;
      std::jthread marker(
          [&passed, answer = *soon.deadline + c.answers_after](std::stop_token stop) {
            while (!stop.stop_requested() && wall_seconds() <= answer)
              std::this_thread::sleep_for(50ms);
            std::ofstream(passed) << "passed";
          });
      json::Json body = claim(c.provider, "整理一下", signed_manifest(soon));
      body["workspaceModel"] = {{"provider", "GLM"},
                                {"model", "glm-4.6"},
                                {"profile", "GLM"},
                                {"reasoningEffort", "high"}};
      RoutingControlPlane cp(body);
      outcome = describe(rig.run(cp, settings()));
      events = events_of(cp);
      const bool refused_before_the_agent =
          outcome.find("DeadlineDenied") != std::string::npos ||
          outcome.find("执行在提供商启动前已到统一截止时间") != std::string::npos;
      if (!refused_before_the_agent || margin >= 160) break;
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(events, c.events);
  }
}

// A batch refused for a while is sent again unchanged; a terminal report that fails is sent again
// about a second later until it is accepted.
TEST_F(AttemptTest, FailedReportsAreRetriedUnchanged) {
  rig_.install(ProviderKind::kClaudeCode, short_turn());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  cp.answer_first("POST " + kAttempt + "/messages",
                  {ScriptedResponse::text(500, "down"), ScriptedResponse::text(500, "down")});
  auto failures = std::make_shared<std::atomic<int>>(0);
  cp.answer("POST " + kAttempt + "/events", [failures](const RecordedRequest& request) {
    if (is_success_report(request) && failures->fetch_add(1) < 3) {
      return ScriptedResponse::text(503, "busy");
    }
    return ScriptedResponse::json(200, "{}");
  });

  EXPECT_EQ(describe(rig_.run(cp, settings())), "completed|仓库只有一个 README。|1");

  const auto batches = cp.requests_to("POST " + kAttempt + "/messages");
  ASSERT_GE(batches.size(), 3U);
  EXPECT_EQ(batches[1].body, batches[0].body);
  EXPECT_EQ(batches[2].body, batches[0].body);
  EXPECT_EQ(body_of(batches[0])["batchSequence"], 1);
  EXPECT_EQ(lines_.count("EXECUTION_MESSAGE_REPORT_RETRY"), 2U);

  std::vector<RecordedRequest> reports;
  for (const auto& request : cp.requests_to("POST " + kAttempt + "/events")) {
    if (is_success_report(request)) reports.push_back(request);
  }
  ASSERT_EQ(reports.size(), 4U);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].body, reports[0].body);
    EXPECT_GE(reports[i].received_at - reports[i - 1].received_at, 900ms);
  }
  EXPECT_EQ(lines_.count("EXECUTION_TERMINAL_REPORT_RETRY"), 3U);
}

// The one-claim program: the loop wired as the daemon's executor wires it, run as a process.
class OneClaimProcessTest : public AttemptTest {
 protected:
  ChildCommand command(const RoutingControlPlane& cp) {
    const fs::path key = rig_.workspaces_root() / "signing.key";
    std::ofstream(key) << kSigningKey;
    ChildCommand c;
    c.program = testing::fake_program_path("run_one_claim");
    c.arguments = {"--endpoint",         cp.base_url(),
                   "--tenant",           std::string(kTenantId),
                   "--runner",           std::string(kRunnerId),
                   "--secret",           std::string(control_plane::test::kSecret),
                   "--workspaces",       rig_.workspaces_root().string(),
                   "--signing-key-file", key.string(),
                   "--agent-dir",        rig_.agent_dir().string(),
                   "--provider",         "CLAUDE_CODE",
                   "--version",          "2.0.1",
                   "--max-concurrent",   "0"};
    return c;
  }
};

TEST_F(OneClaimProcessTest, RunsTheMainRoadAndPrintsTheOutcome) {
  rig_.install(ProviderKind::kClaudeCode, short_turn());
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));

  const auto run = run_and_capture(command(cp), 60s);

  ASSERT_TRUE(run);
  EXPECT_EQ(exit_code_of(run->wait_status), 0) << run->stderr_text;
  EXPECT_EQ(run->stdout_text, R"({"attemptId":")" + std::string(kAttemptId) +
                                  R"(","message":"仓库只有一个 README。","outcome":"Completed",)"
                                  R"("success":true})"
                                  "\n");
  const json::Json claim_body = body_of(cp.requests_to("POST leases:claim").at(0));
  EXPECT_EQ(claim_body["maxConcurrent"], 1);
  EXPECT_EQ(claim_body["capabilities"],
            json::Json({"CLAUDE_CODE", "DRAVON_EXECUTION_MESSAGE_BATCH_V1",
                        "DRAVON_RUNTIME_GUARDRAIL_V1", "DRAVON_LOCAL_LEASE_DELIVERY_V1"}));
}

TEST_F(OneClaimProcessTest, SigtermReleasesTheAttempt) {
  rig_.install(ProviderKind::kClaudeCode, kHangs);
  std::atomic<pid_t> runner{-1};
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  cp.answer("POST " + kAttempt + "/messages", [&](const RecordedRequest&) {
    (void)signal_process(runner.load(), SIGTERM);
    return ScriptedResponse::json(200, "{}");
  });
  ChildCommand c = command(cp);
  c.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(c);
  ASSERT_TRUE(child);
  runner = child->pid();
  const UniqueFd out = child->take_stdout();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ASSERT_TRUE(child->wait());

  EXPECT_EQ(json::parse(text).value(),
            json::Json({{"outcome", "Released"},
                        {"attemptId", std::string(kAttemptId)},
                        {"reason", "daemon 正在关闭，Provider 进程树已终止"}}));
  EXPECT_EQ(cp.requests_to("DELETE " + kLease).size(), 1U);
}

TEST_F(OneClaimProcessTest, RefusesBadArguments) {
  RoutingControlPlane cp(claim("CLAUDE_CODE", "整理一下"));
  for (const std::vector<std::string>& change : {std::vector<std::string>{"--provider", "NOBODY"},
                                                 {"--wait-ms", "soon"},
                                                 {"--v2-requirement", "3"},
                                                 {"--version"}}) {
    SCOPED_TRACE(change[0]);
    ChildCommand c = command(cp);
    auto& args = c.arguments;
    const auto at = std::find(args.begin(), args.end(), change[0]);
    if (at == args.end()) {
      args.insert(args.end(), change.begin(), change.end());
    } else if (change.size() == 1) {
      args.erase(at, at + 2);
    } else {
      *(at + 1) = change[1];
    }
    const auto run = run_and_capture(c, 30s);
    ASSERT_TRUE(run);
    EXPECT_EQ(exit_code_of(run->wait_status), 2);
    EXPECT_EQ(run->stdout_text, "");
  }
  EXPECT_TRUE(cp.requests().empty());
}

}  // namespace
}  // namespace dravon::execution_loop
