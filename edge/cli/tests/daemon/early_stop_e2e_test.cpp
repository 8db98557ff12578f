// The built `dravon daemon foreground` stopped in the first instants of its start.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "testing/file_fixtures.hpp"

namespace dravon::self_host {
namespace {

using namespace std::chrono_literals;

// Whether the process catches SIGTERM or holds it back, as /proc shows: from then on the signal
// no longer ends it by its default action. The instants before belong to the loader and the
// runtime's start, before any code of the program's own runs.
bool takes_stop_signal(pid_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  for (const std::string field : {"SigCgt:\t", "SigBlk:\t"}) {
    const std::size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const std::uint64_t mask = std::stoull(status.substr(at + field.size(), 16), nullptr, 16);
    if ((mask & (std::uint64_t{1} << (SIGTERM - 1))) != 0) return true;
  }
  return false;
}

// A stop that comes at any instant of the start, from the worker's first on, ends it as a stop
// does: exit status 0, nothing on its output, and the log's lines of a stop.
TEST_F(WorkerE2e, AStopInTheFirstInstantsEndsTheWorkerAsAStop) {
  agents_.install("claude", R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})");
  write_device();
  struct Case {
    int signal_number;
    std::chrono::microseconds delay;  // after the worker first takes the signal
  };
  const std::vector<Case> cases = {{SIGTERM, 0us}, {SIGTERM, 300us}, {SIGTERM, 1ms},
                                   {SIGTERM, 3ms}, {SIGTERM, 10ms},  {SIGTERM, 30ms},
                                   {SIGINT, 0us},  {SIGINT, 5ms},    {SIGHUP, 0us},
                                   {SIGHUP, 5ms},  {SIGQUIT, 0us},   {SIGQUIT, 5ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal_number) + " after " + std::to_string(c.delay.count()) +
                 " us");
    std::filesystem::remove(config_ / "daemon.log");
    auto worker = start();
    ASSERT_TRUE(testing::eventually(
        [&] { return takes_stop_signal(worker.pid()) || testing::process_is_dead(worker.pid()); }));
    std::this_thread::sleep_for(c.delay);
    const testing::ProcessResult ended = stop(worker, c.signal_number);
    EXPECT_EQ(ended.term_signal, 0);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(ended.stdout_text, "");
    EXPECT_EQ(ended.stderr_text, "");
    const auto messages = log_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "本机任务 Worker 正在关闭：已停止领取并取消在途 Provider"),
              messages.end())
        << ::testing::PrintToString(messages);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "本机任务 Worker 已停止");
  }
}

// A stop during a start that is refused changes nothing of the refusal: exit status 2, and the
// refusal on standard error.
TEST_F(WorkerE2e, AStopDuringARefusedStartKeepsTheRefusal) {
  agents_.install("claude", R"({"steps":[{"stdout":"2.1.0 (Claude Code)\n"}]})");
  write_device();
  const std::filesystem::path root = root_ / "workspaces";
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms::all);
  for (const std::chrono::microseconds delay : {0us, 1000us, 5000us}) {
    SCOPED_TRACE(delay.count());
    auto worker = start();
    ASSERT_TRUE(testing::eventually(
        [&] { return takes_stop_signal(worker.pid()) || testing::process_is_dead(worker.pid()); }));
    std::this_thread::sleep_for(delay);
    const testing::ProcessResult ended = stop(worker, SIGTERM);
    EXPECT_EQ(ended.term_signal, 0);
    EXPECT_EQ(ended.exit_code, 2);
    EXPECT_NE(ended.stderr_text.find("CLI_WORKSPACES_ROOT_UNSAFE"), std::string::npos)
        << ended.stderr_text;
  }
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace dravon::self_host
