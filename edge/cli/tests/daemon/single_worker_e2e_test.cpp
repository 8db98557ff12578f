// One `daemon foreground` worker per installation, whatever pid namespace each worker runs in, and
// no worker where /proc shows another pid namespace than its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "testing/patience.hpp"
#include "testing/process_harness.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

// A worker started in a user namespace that an ordinary account made sees the folders above its
// state folders as no mapped account's, and does not start.
constexpr const char* kNeedsRoot =
    "needs root: in a user namespace an ordinary account makes, the folders above the state "
    "folders belong to no account mapped there";

// The `unshare` program, when this machine has one.
std::optional<std::string> unshare_program() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (std::filesystem::exists(path)) return std::string(path);
  }
  return std::nullopt;
}

// The `unshare` options that give a program a user and pid namespace of its own (with a /proc of
// that namespace when `own_proc`), when this process may make them.
std::optional<std::vector<std::string>> pid_namespace_options(bool own_proc) {
  const auto unshare = unshare_program();
  if (!unshare) return std::nullopt;
  std::vector<std::string> options = {"--user", "--map-root-user", "--pid", "--fork"};
  if (own_proc) options.push_back("--mount-proc");
  ChildCommand probe;
  probe.program = *unshare;
  probe.arguments = options;
  probe.arguments.push_back("true");
  auto run = ChildProcess::spawn(probe);
  if (!run) return std::nullopt;
  const auto status = run->wait();
  if (!status || exit_code_of(*status) != 0) return std::nullopt;
  return options;
}

class SingleWorkerE2e : public WorkerE2e {
 protected:
  // `daemon foreground`, run in the namespaces the options make (the worker is the first process
  // of its pid namespace) or, without options, here.
  ChildProcess start_worker(const std::optional<std::vector<std::string>>& namespaces) const {
    if (!namespaces) return start();
    std::vector<std::string> args = *namespaces;
    args.insert(args.end(), {testing::dravon_program_path(), "daemon", "foreground"});
    return start(std::move(args), unshare_program());
  }

  testing::ProcessResult run_worker(
      const std::optional<std::vector<std::string>>& namespaces) const {
    testing::ProcessRequest request;
    request.executable = namespaces ? *unshare_program() : testing::dravon_program_path();
    if (namespaces) {
      request.args = *namespaces;
      request.args.push_back(testing::dravon_program_path());
    }
    request.args.push_back("daemon");
    request.args.push_back("foreground");
    request.env = environment();
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Stops a worker started by start_worker: `unshare` waits for the worker, its child, and passes
  // its exit on, so the signal goes to the worker itself.
  testing::ProcessResult stop_worker(ChildProcess& started, bool in_namespace) const {
    if (in_namespace) {
      std::vector<pid_t> children;
      EXPECT_TRUE(testing::eventually([&] {
        children = os::child_processes(started.pid()).value_or(std::vector<pid_t>{});
        return children.size() == 1;
      }));
      if (children.size() == 1) {
        EXPECT_TRUE(signal_process(children[0], SIGTERM).has_value());
      }
      testing::ProcessResult result;
      std::optional<int> status;
      EXPECT_TRUE(testing::eventually([&] {
        auto waited = started.try_wait();
        if (waited && *waited) status = **waited;
        return status.has_value();
      }));
      if (status) result.exit_code = exit_code_of(*status);
      return result;
    }
    return stop(started, SIGTERM);
  }
};

// Whichever starts first, in a pid namespace of its own or here, the other is refused before it
// writes anything or calls the platform: the pid file of a worker in another namespace names a
// process that does not exist here (or another one), so only the lock can tell.
TEST_F(SingleWorkerE2e, OneWorkerPerInstallationWhateverItsPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const auto isolated = pid_namespace_options(true);
  if (!isolated) GTEST_SKIP() << "`unshare --user --map-root-user --pid --fork` is refused here";
  write_device();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> first;
    std::optional<std::vector<std::string>> second;
  };
  const Case cases[] = {
      {"in a pid namespace first, then here", isolated, std::nullopt},
      {"here first, then in a pid namespace", std::nullopt, isolated},
      {"both in pid namespaces of their own", isolated, isolated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_ / "daemon.execution-health.json");
    auto first = start_worker(c.first);
    ASSERT_TRUE(await_health([](const DaemonExecutionHealth&) { return true; }));
    const std::string recorded = read(config_ / "daemon.pid");
    const std::string identity = read(config_ / "daemon.identity");

    const auto second = run_worker(c.second);
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_NE(second.stderr_text.find("\"code\":\"CLI_DAEMON_ALREADY_RUNNING\""), std::string::npos)
        << second.stderr_text;
    EXPECT_EQ(read(config_ / "daemon.pid"), recorded);
    EXPECT_EQ(read(config_ / "daemon.identity"), identity);

    EXPECT_EQ(stop_worker(first, c.first.has_value()).exit_code, 0);
    // The refused worker never started: one start and one stop per case.
    const auto messages = log_messages();
    const auto count = [&messages](const std::string& prefix) {
      return std::count_if(messages.begin(), messages.end(),
                           [&prefix](const std::string& m) { return m.starts_with(prefix); });
    };
    EXPECT_EQ(count("本机任务 Worker 已启动"), &c - cases + 1);
    EXPECT_EQ(count("本机任务 Worker 已停止"), &c - cases + 1);
  }
}

// Two `daemon start` at once: only one of their children takes the installation's lock, and both
// commands name that one worker, whether the other child found it recorded or waited for its
// record.
TEST_F(SingleWorkerE2e, TwoStartsAtOnceBothNameTheOneWorker) {
  write_device();
  const auto run_command = [this](std::vector<std::string> args) {
    testing::ProcessRequest request;
    request.executable = testing::dravon_program_path();
    request.args = std::move(args);
    request.env = environment();
    // A sanitized build's leak check at exit would keep a stopped worker alive for seconds more.
    request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  };
  const std::string started = "守护进程已启动（PID ";
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::ProcessResult results[2];
    {
      std::jthread other([&] { results[1] = run_command({"daemon", "start"}); });
      results[0] = run_command({"daemon", "start"});
    }
    for (const testing::ProcessResult& r : results) {
      EXPECT_EQ(r.stderr_text, "");
      EXPECT_EQ(r.exit_code, 0);
    }
    ASSERT_TRUE(results[0].stdout_text.starts_with(started)) << results[0].stdout_text;
    EXPECT_EQ(results[1].stdout_text, results[0].stdout_text);
    const pid_t worker = std::stoi(results[0].stdout_text.substr(started.size()));
    EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(worker));

    const auto stopped = run_command({"daemon", "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stderr_text;
    ASSERT_TRUE(testing::eventually([&] { return testing::process_is_dead(worker); }));
  }
  // The child that gave way never started: one worker per round.
  const auto messages = log_messages();
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("本机任务 Worker 已启动"); }),
      kRounds);
}

// A start whose child finds the installation's lock held by a worker that has not recorded itself
// yet (it took the lock a moment earlier) names that worker once it has.
TEST_F(SingleWorkerE2e, AStartNamesTheLockHolderOnceItHasRecordedItself) {
  write_device();
  const fs::path lock = config_ / "daemon.lock";
  test::WorkerLockHolder holder(lock);
  ASSERT_TRUE(holder.locked());
  struct stat file {};
  ASSERT_EQ(::stat(lock.c_str(), &file), 0);
  ChildProcess command = start({"daemon", "start"});
  // The start's child holds the lock file open while it waits for the holder's record.
  ASSERT_TRUE(testing::eventually([&] {
    const auto children = os::child_processes(command.pid()).value_or(std::vector<pid_t>{});
    return std::any_of(children.begin(), children.end(), [&](pid_t child) {
      return os::holds_open_file(child, file.st_dev, file.st_ino).value_or(false);
    });
  }));
  write(config_ / "daemon.pid", std::to_string(holder.pid()));

  std::optional<int> status;
  ASSERT_TRUE(testing::eventually([&] {
    auto waited = command.try_wait();
    if (waited && *waited) status = **waited;
    return status.has_value();
  }));
  const UniqueFd out = command.take_stdout();
  const UniqueFd err = command.take_stderr();
  EXPECT_EQ(read_to_end(err.get()).value_or(""), "");
  EXPECT_EQ(read_to_end(out.get()).value_or(""),
            "守护进程已启动（PID " + std::to_string(holder.pid()) + "）\n");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(holder.pid()));
}

// A pid namespace entered without a /proc of its own shows the outer namespace's processes under
// numbers that mean other processes inside: the worker could neither find nor end what its runs
// leave, so it does not start, and says why.
TEST_F(SingleWorkerE2e, AWorkerWhoseProcShowsAnotherPidNamespaceDoesNotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const auto sharing_proc = pid_namespace_options(false);
  if (!sharing_proc)
    GTEST_SKIP() << "`unshare --user --map-root-user --pid --fork` is refused here";
  write_device();
  const auto refused = run_worker(sharing_proc);
  EXPECT_EQ(refused.exit_code, 2);
  const auto line = nlohmann::json::parse(refused.stderr_text, nullptr, false);
  ASSERT_TRUE(line.is_object()) << refused.stderr_text;
  EXPECT_EQ(line.value("code", ""), "CLI_DAEMON_PROC_UNUSABLE");
  EXPECT_EQ(line.value("message", ""),
            "本进程看到的 /proc 不属于它所在的进程命名空间（或未挂载 /proc），无法看管执行进程及其"
            "留下的进程；请为该命名空间挂载它自己的 /proc（例如 unshare --mount-proc）后再启动");
  EXPECT_FALSE(std::filesystem::exists(config_ / "daemon.pid"));
  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_TRUE(log_messages().empty());

  // With its own /proc the same worker starts.
  const auto isolated = pid_namespace_options(true);
  ASSERT_TRUE(isolated.has_value());
  auto started = start_worker(isolated);
  EXPECT_TRUE(await_health([](const DaemonExecutionHealth&) { return true; }));
  EXPECT_EQ(stop_worker(started, true).exit_code, 0);
}

}  // namespace
}  // namespace dravon::self_host
