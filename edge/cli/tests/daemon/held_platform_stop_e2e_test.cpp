// The built `dravon daemon foreground` told to stop while the platform holds what the worker's
// cycle asked of it, and by a hang-up: the terminal it runs in closed.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "daemon/model_discovery.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "daemon/terminal_run.hpp"
#include "execution/driver.hpp"
#include "net/http_client_transport.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host::held_platform_stop {
namespace {

using HeldRoute = testing::FakePlatform::Route;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kRunAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e2b";
constexpr std::string_view kRunSession = "6cb16ec1-2233-4317-a19d-a5c80764849d";
// What ends a heartbeat the platform holds when nothing else does: the transport's time-out.
constexpr auto kHeartbeatTimeout = http_client_transport::limits::kCommandLine.timeout;
constexpr std::string_view kStopping = "本机任务 Worker 正在关闭：已停止领取并取消在途 Provider";
constexpr std::string_view kCleanedUp = "本机任务 Worker 已完成在途执行清理";
constexpr std::string_view kStopped = "本机任务 Worker 已停止";

std::string run_claim() {
  return json::Json{{"attemptId", kRunAttempt},
                    {"fencingToken", 5},
                    {"signedManifest", signed_manifest(kSecret, kRunAttempt, 5)},
                    {"provider", "CLAUDE_CODE"},
                    {"taskBrief", "把日志逐行念出来。"},
                    {"oneTimeSecretEnvelope", "dvtt_" + std::string(64, 'c')},
                    {"workspaceId", "0190a5b0-0000-7000-8000-000000000002"},
                    {"agentInstructions", "只读。"}}
      .dump();
}

// The fake `claude`: its version, its model listing when `listing` is given, and a run that
// streams a line of text about every tenth of a second for ten minutes.
std::string claude_scenario(std::optional<json::Json> listing = std::nullopt) {
  const json::Json init{
      {"type", "system"}, {"subtype", "init"}, {"session_id", kRunSession}, {"model", "claude-x"}};
  json::Json runs = json::Json::array(
      {{{"args", json::Json::array({"--version"})},
        {"steps", json::Json::array({{{"stdout", "2.1.346 (Claude Code)\n"}}})}}});
  if (listing) runs.push_back(*listing);
  return json::Json{
      {"runs", runs},
      {"steps", json::Json::array({{{"log_stdin", true}},
                                   {{"stdout", init.dump() + "\n"}},
                                   {{"stream", claude_text_line(kRunSession, "又一行日志\n")},
                                    {"bytes_per_second", 1000},
                                    {"seconds", 600}}})}}
      .dump();
}

// Workers whose stop ends a run. In a sanitized build the leak check at the exit of the run's
// keeper, which the release waits for, can take seconds on a busy machine; it checks the build,
// not the stop.
class StoppedWorker : public WorkerE2e {
 protected:
  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  bool has_message(std::string_view text) const {
    const auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }
};

// How the worker is told to stop: by a signal sent to it, or through the terminal it runs in.
enum class StopBy { kSignal, kTerminalClosed, kQuitKey };

struct StopCase {
  const char* name;
  StopBy by;
  int signal_number = 0;  // kSignal's
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopWhileHeld : public StoppedWorker, public ::testing::WithParamInterface<StopCase> {};

// With a run in flight, a second claim held open and then a heartbeat held too (the loop's own
// request, which it waits for), a stop still ends the worker in order: the run's lease goes back,
// the held claim is cut, the stop's lines are written and it exits with 0, long before the held
// heartbeat would have timed out. A hang-up, by a signal or by the closed terminal, and a quit,
// by a signal or by the terminal's quit key, are such stops.
TEST_P(StopWhileHeld, TheWorkerEndsInOrderWithoutWaitingForThePlatform) {
  const StopCase& c = GetParam();
  agents_.install("claude", claude_scenario());
  write_device();
  platform_.enqueue(HeldRoute::kClaim, testing::ScriptedResponse::json(200, run_claim()));
  platform_.set_default(HeldRoute::kClaim, testing::ScriptedResponse::never_answer());
  struct Hold {
    std::atomic<bool> asked{false};
    std::mutex mutex;
    std::optional<Instant> held_at;  // when the held heartbeat arrived
  };
  const auto hold = std::make_shared<Hold>();
  platform_.set_responder(HeldRoute::kHeartbeat, [hold](const testing::RecordedRequest&) {
    if (!hold->asked.load()) return testing::ScriptedResponse::json(200, testing::heartbeat_ack());
    const std::lock_guard lock(hold->mutex);
    if (!hold->held_at) hold->held_at = std::chrono::steady_clock::now();
    return testing::ScriptedResponse::never_answer();
  });
  std::optional<ChildProcess> worker;
  std::optional<test::TerminalSession> terminal_worker;
  if (c.by == StopBy::kSignal) {
    worker.emplace(start());
  } else {
    terminal_worker.emplace(
        std::vector<std::string>{dravon::testing::dravon_program_path(), "daemon", "foreground"},
        environment());
    ASSERT_GT(terminal_worker->pid(), 0);
  }
  ASSERT_TRUE(testing::eventually([&] {
    return platform_.requests(HeldRoute::kClaim).size() >= 2 &&
           !platform_.requests(HeldRoute::kMessages).empty();
  })) << read(config_ / "daemon.log");
  hold->asked = true;
  std::optional<Instant> held_at;
  ASSERT_TRUE(testing::eventually([&] {
    const std::lock_guard lock(hold->mutex);
    held_at = hold->held_at;
    return held_at.has_value();
  })) << read(config_ / "daemon.log");

  int exit_code = -1;
  int term_signal = 0;
  if (c.by != StopBy::kSignal) {
    if (c.by == StopBy::kQuitKey) {
      ASSERT_TRUE(terminal_worker->type("\x1c"));  // Ctrl-\, the terminal's quit key
    } else {
      terminal_worker->close_terminal();
    }
    const auto status = terminal_worker->await_end();
    ASSERT_TRUE(status.has_value()) << read(config_ / "daemon.log");
    exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    term_signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  } else {
    const auto ended = stop(*worker, c.signal_number);
    exit_code = ended.exit_code;
    term_signal = ended.term_signal;
    EXPECT_EQ(ended.stdout_text, "");
    EXPECT_EQ(ended.stderr_text, "");
  }
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_EQ(term_signal, 0);
  EXPECT_EQ(exit_code, 0);
  EXPECT_LT(ended_at - *held_at, kHeartbeatTimeout)
      << "the worker ended "
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - *held_at).count()
      << " ms after the platform began to hold its heartbeat";

  const auto releases = platform_.requests(HeldRoute::kRelease);
  ASSERT_EQ(releases.size(), 1u) << read(config_ / "daemon.log");
  EXPECT_TRUE(releases.front().request.target.starts_with(
      "/v1/tenants/" + std::string(kTenantId) + "/runners/" + std::string(kRunnerId) + "/leases/" +
      std::string(kRunAttempt) + "?"))
      << releases.front().request.target;
  const auto messages = log_messages();
  const auto stopping = std::find(messages.begin(), messages.end(), kStopping);
  ASSERT_NE(stopping, messages.end()) << ::testing::PrintToString(messages);
  // Its runs end within the worker's wait (they take a fraction of a second on a quiet machine, a
  // few on a busy one); where the time went otherwise, the log's stamps tell.
  EXPECT_NE(std::find(stopping, messages.end(), kCleanedUp), messages.end())
      << read(config_ / "daemon.log");
  EXPECT_EQ(messages.back(), kStopped);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), execution_loop::kClaimCutAtStop), 1)
      << ::testing::PrintToString(messages);
  // The heartbeat the stop cut is no failure of the platform's.
  for (const std::string& message : messages) {
    EXPECT_FALSE(message.starts_with("Runner 心跳失败")) << message;
  }
  const std::string end_line = "执行 " + std::string(kRunAttempt) + " 租约失效（";
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with(end_line) && m.find(execution_loop::kReleaseTaken) != std::string::npos;
  })) << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWhileHeld,
                         ::testing::Values(StopCase{"sigterm", StopBy::kSignal, SIGTERM},
                                           StopCase{"sighup", StopBy::kSignal, SIGHUP},
                                           StopCase{"sigquit", StopBy::kSignal, SIGQUIT},
                                           StopCase{"terminalClosed", StopBy::kTerminalClosed},
                                           StopCase{"quitKey", StopBy::kQuitKey}),
                         [](const ::testing::TestParamInfo<StopCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A model listing the heartbeat's reply asked for runs on the worker's loop; one that hangs ends
// with the stop, long before its own limit, and its cut result is not reported.
TEST_F(StoppedWorker, AModelListingEndsWithTheStop) {
  const auto row = model_listing_row("CLAUDE_CODE");
  ASSERT_TRUE(row.has_value());
  json::Json arguments = json::Json::array();
  for (const std::string_view argument : row->arguments) arguments.push_back(argument);
  const auto claude = agents_.install(
      "claude", claude_scenario(json::Json{
                    {"args", arguments},
                    {"steps", json::Json::array({{{"dump", true}}, {{"sleep_ms", 600'000}}})}}));
  write_device();
  platform_.enqueue(
      HeldRoute::kHeartbeat,
      testing::ScriptedResponse::json(
          200,
          testing::heartbeat_ack(
              R"([{"id":"0190a5b0-0000-7000-8000-0000000000b1","kind":"MODELS","protocolFamily":"CLAUDE_CODE"}])")));
  auto worker = start();
  ASSERT_TRUE(testing::eventually([&] { return !testing::FakeAgentDir::dump(claude).empty(); }))
      << read(config_ / "daemon.log");
  const auto listing_at = std::chrono::steady_clock::now();
  const auto starts = testing::FakeAgentDir::starts(claude);
  ASSERT_FALSE(starts.empty());
  const pid_t listing = std::stoi(starts.back());
  const auto ended = stop(worker, SIGTERM);
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;
  EXPECT_LT(ended_at - listing_at, row->limit)
      << "the worker ended "
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - listing_at).count()
      << " ms after the listing started";
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(listing); }));
  EXPECT_TRUE(platform_.requests(HeldRoute::kLocalSkillResult).empty());
  EXPECT_EQ(log_messages().back(), kStopped);
}

// `nohup` asks that the worker outlive its terminal: a hang-up then changes nothing, while the
// other stops still end it in order.
TEST_F(StoppedWorker, AWorkerStartedWithHangUpsIgnoredKeepsIgnoringThem) {
  const std::filesystem::path nohup = "/usr/bin/nohup";
  if (!std::filesystem::exists(nohup)) GTEST_SKIP() << "needs " << nohup;
  write_device();
  auto worker =
      start({dravon::testing::dravon_program_path(), "daemon", "foreground"}, nohup.string());
  ASSERT_TRUE(platform_.wait_for(HeldRoute::kHeartbeat, 1)) << read(config_ / "daemon.log");
  const auto mask = [&](std::string_view field) {
    const std::string status =
        testing::read_file("/proc/" + std::to_string(worker.pid()) + "/status");
    const std::size_t at = status.find(std::string(field) + ":\t");
    return at == std::string::npos
               ? 0
               : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  const std::uint64_t hangup = std::uint64_t{1} << (SIGHUP - 1);
  EXPECT_NE(mask("SigIgn") & hangup, 0u);
  EXPECT_EQ(mask("SigCgt") & hangup, 0u);
  ASSERT_TRUE(signal_process(worker.pid(), SIGHUP).has_value());
  // The loop goes on: two more heartbeats come.
  const std::size_t before = platform_.requests(HeldRoute::kHeartbeat).size();
  ASSERT_TRUE(platform_.wait_for(HeldRoute::kHeartbeat, before + 2))
      << read(config_ / "daemon.log");
  EXPECT_FALSE(has_message(kStopping));
  const auto ended = stop(worker, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal;
  EXPECT_EQ(log_messages().back(), kStopped);
}

}  // namespace
}  // namespace dravon::self_host::held_platform_stop
