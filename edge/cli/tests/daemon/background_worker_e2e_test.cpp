// The worker `daemon start` leaves behind: no terminal's, and replaced rather than lost when a
// start comes while it stops.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "base/os/os.hpp"
#include "daemon/background_worker.hpp"
#include "daemon/task_worker_e2e_fixture.hpp"
#include "daemon/terminal_run.hpp"
#include "testing/file_fixtures.hpp"
#include "testing/process_checks.hpp"

namespace dravon::self_host::background_worker {
namespace {

namespace fs = std::filesystem;
using Route = testing::FakePlatform::Route;

constexpr std::string_view kAttempt = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e3c";
constexpr std::string_view kSession = "6cb16ec1-2233-4317-a19d-a5c80764850e";
constexpr std::string_view kStarted = "守护进程已启动（PID ";
constexpr std::string_view kStopping = "本机任务 Worker 正在关闭：已停止领取并取消在途 Provider";

// The pid a start's text names, wherever in `text` it is.
std::optional<pid_t> started_pid(const std::string& text) {
  const std::size_t at = text.find(kStarted);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t digits = at + kStarted.size();
  const std::size_t end = text.find("）", digits);
  if (end == std::string::npos || end == digits) return std::nullopt;
  return std::stoi(text.substr(digits, end - digits));
}

// The session a process belongs to and its controlling terminal's device number (0: none), from
// /proc/PID/stat; nothing when it cannot be read.
struct SessionFacts {
  pid_t session = -1;
  long terminal = -1;
};

std::optional<SessionFacts> session_facts(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // After the name: state, parent, group, session, terminal.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  SessionFacts facts;
  if (!(fields >> state >> parent >> group >> facts.session >> facts.terminal)) return std::nullopt;
  return facts;
}

// Workers started in the background by the commands a test runs. A sanitized build's leak check
// at a stopped worker's exit is a check of the build that would only lengthen each stop. Whatever
// a test leaves of them ends with it: they are no children of the test.
class BackgroundWorkerE2e : public WorkerE2e {
 protected:
  void TearDown() override {
    for (const pid_t pid : started_) {
      const auto command = testing::proc_entries(pid, "cmdline");
      if (std::find(command.begin(), command.end(), "foreground") != command.end()) {
        (void)signal_process(pid, SIGKILL);
      }
    }
    WorkerE2e::TearDown();
  }

  std::vector<std::string> environment() const override {
    auto env = WorkerE2e::environment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // The worker a start named, ended with the test if it still runs then.
  pid_t track(pid_t pid) {
    started_.push_back(pid);
    return pid;
  }

  bool logged(std::string_view message) const {
    const auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  std::vector<pid_t> started_;
};

// `daemon start` typed in a terminal whose shell stays at its prompt: the terminal's interrupt
// and quit keys, the same signals sent to the shell's group, and then the terminal closing (a
// hang-up of its session), all leave the worker running, as do they its work. It runs in a
// session of its own without a terminal, in the folder and with the environment it was started
// with, and a stop still ends it in order.
TEST_F(BackgroundWorkerE2e, AStartedWorkerOutlivesTheTerminalThatStartedIt) {
  write_device();
  const fs::path folder = root_ / "working folder";
  fs::create_directories(folder);
  auto env = environment();
  env.push_back("DRAVON_TEST_INHERITED=kept");
  // The shell ignores the interrupt and quit, as an interactive one does at its prompt, so that
  // its group, the terminal's foreground group, outlives the keys.
  test::TerminalSession terminal(
      {"/bin/sh", "-c", "trap '' INT QUIT; \"$0\" daemon start && exec sleep 600",
       testing::dravon_program_path()},
      env, folder.string());
  ASSERT_GT(terminal.pid(), 0);
  std::optional<pid_t> worker;
  ASSERT_TRUE(testing::eventually([&] {
    worker = started_pid(terminal.shown());
    return worker.has_value();
  })) << terminal.shown();
  track(*worker);
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, 1)) << read(config_ / "daemon.log");

  const auto facts = session_facts(*worker);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session, *worker);
  EXPECT_EQ(facts->terminal, 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*worker) + "/cwd", ec), folder);
  const auto environ = testing::proc_entries(*worker, "environ");
  EXPECT_NE(std::find(environ.begin(), environ.end(), "DRAVON_TEST_INHERITED=kept"), environ.end());

  ASSERT_TRUE(terminal.type("\x03"));  // Ctrl-C
  ASSERT_TRUE(terminal.type("\x1c"));  // Ctrl-\ (quit)
  for (const int signal_number : {SIGINT, SIGQUIT}) {
    EXPECT_TRUE(signal_process_group(terminal.pid(), signal_number).has_value());
  }
  terminal.close_terminal();
  EXPECT_TRUE(terminal.await_end().has_value());
  const std::size_t before = platform_.requests(Route::kHeartbeat).size();
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, before + 2)) << read(config_ / "daemon.log");
  EXPECT_FALSE(testing::process_is_dead(*worker));
  EXPECT_FALSE(logged(kStopping)) << read(config_ / "daemon.log");

  const auto stopped = run({"daemon", "stop"});
  EXPECT_EQ(stopped.stdout_text, "守护进程已停止\n");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stderr_text;
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(*worker); }));
  EXPECT_EQ(log_messages().back(), "本机任务 Worker 已停止");
}

// A stop that waits out the run's stop window because the platform holds the finished run's
// terminal report: while it lasts `daemon status` says the worker is stopping, and two `daemon
// start` at once wait for it to end and start one new worker, which both name and which runs on
// after all the commands.
TEST_F(BackgroundWorkerE2e, StartsDuringAStopStartOneNewWorker) {
  agents_.install("claude", answering_claude(kSession));
  write_device();
  platform_.enqueue(Route::kClaim,
                    testing::ScriptedResponse::json(200, claude_lease_answer(kAttempt, 4)));
  const auto held = std::make_shared<std::atomic<int>>(0);
  platform_.set_responder(Route::kEvents, [held](const testing::RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || body["event"].value("kind", "") != "SUCCEEDED") {
      return testing::ScriptedResponse::json(200, "{}");
    }
    ++*held;
    return testing::ScriptedResponse::never_answer();
  });
  const auto first = run({"daemon", "start"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const auto old_pid = started_pid(first.stdout_text);
  ASSERT_TRUE(old_pid.has_value()) << first.stdout_text;
  const pid_t old_worker = track(*old_pid);
  ASSERT_TRUE(testing::eventually([&] { return held->load() > 0; }))
      << read(config_ / "daemon.log");

  testing::ProcessResult stop_result;
  std::jthread stop([&] { stop_result = run({"daemon", "stop"}); });
  const std::string stopping =
      "守护进程正在停止（PID " + std::to_string(old_worker) + "，版本 0.2.38，手动后台）";
  ASSERT_TRUE(testing::eventually([&] {
    return run({"daemon", "status"}).stdout_text == stopping + "\n";
  })) << read(config_ / "daemon.log");
  const auto json_status = run({"--output", "json", "daemon", "status"});
  EXPECT_EQ(json_status.stdout_text, "{\"data\":{\"message\":\"" + stopping +
                                         "\"},\"ok\":true,\"schema\":\"dravon.cli.v1\"}\n");

  // Two starts at once: both name the one new worker.
  testing::ProcessResult starts[2];
  {
    std::jthread other([&] { starts[1] = run({"daemon", "start"}); });
    starts[0] = run({"daemon", "start"});
  }
  for (const testing::ProcessResult& start : starts) {
    EXPECT_EQ(start.exit_code, 0) << start.stderr_text;
    EXPECT_EQ(start.stderr_text, "");
  }
  const auto new_pid = started_pid(starts[0].stdout_text);
  ASSERT_TRUE(new_pid.has_value()) << starts[0].stdout_text;
  const pid_t new_worker = track(*new_pid);
  EXPECT_EQ(starts[1].stdout_text, starts[0].stdout_text);
  EXPECT_NE(new_worker, old_worker);
  EXPECT_TRUE(testing::process_is_dead(old_worker));
  stop.join();
  EXPECT_EQ(stop_result.exit_code, 0) << stop_result.stderr_text;
  // The old worker gave its run back as it stopped.
  EXPECT_EQ(platform_.requests(Route::kRelease).size(), 1u) << read(config_ / "daemon.log");

  // The new one runs on after both commands.
  EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(new_worker));
  const std::size_t before = platform_.requests(Route::kHeartbeat).size();
  ASSERT_TRUE(platform_.wait_for(Route::kHeartbeat, before + 2)) << read(config_ / "daemon.log");
  EXPECT_TRUE(
      run({"daemon", "status"})
          .stdout_text.starts_with("守护进程在线（PID " + std::to_string(new_worker) + "，"));
  const auto stopped = run({"daemon", "stop"});
  EXPECT_EQ(stopped.stdout_text, "守护进程已停止\n");
  EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(new_worker); }));
}

// Round after round, two starts at once while a stop waits for a worker that ignores TERM (killed
// past a short grace): neither takes the stopping worker for a running one, and both name the one
// worker that runs afterwards.
TEST_F(BackgroundWorkerE2e, TwoStartsDuringAStopNeverNameTheStoppingWorker) {
  write_device();
  auto env = environment();
  env.push_back(std::string(kStopGraceVariable) + "=600");
  const auto command = [&env](const char* action) {
    testing::ProcessRequest request;
    request.executable = testing::dravon_program_path();
    request.args = {"daemon", action};
    request.env = env;
    return request;
  };
  constexpr int kRounds = 10;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // The shell's ignored TERM survives the exec into this program.
    ChildCommand stubborn = this_program_running();
    stubborn.arguments.insert(stubborn.arguments.begin(),
                              {"-c", "trap '' TERM; exec \"$0\" \"$@\"", stubborn.program});
    stubborn.program = "/bin/sh";
    test::Worker old_worker(stubborn);
    ASSERT_TRUE(testing::eventually([&] {
      const auto path = os::executable_path_of(old_worker.pid());
      return path && fs::equivalent(*path, testing::dravon_program_path());
    }));
    write(config_ / "daemon.pid", std::to_string(old_worker.pid()));

    testing::ProcessResult stopped;
    testing::ProcessResult starts[2];
    {
      std::jthread stop([&] { stopped = testing::run_process(command("stop")); });
      const std::string recorded = std::to_string(old_worker.pid());
      ASSERT_TRUE(testing::eventually([&] {
        const std::string record = read(config_ / "daemon.stopping");
        return record.substr(0, record.find('\n')) == recorded;
      }));
      std::jthread other([&] { starts[1] = testing::run_process(command("start")); });
      starts[0] = testing::run_process(command("start"));
    }
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stderr_text;
    for (const testing::ProcessResult& start : starts) {
      EXPECT_EQ(start.stderr_text, "");
      EXPECT_EQ(start.exit_code, 0);
    }
    const auto named = started_pid(starts[0].stdout_text);
    ASSERT_TRUE(named.has_value()) << starts[0].stdout_text;
    const pid_t worker = track(*named);
    EXPECT_EQ(starts[1].stdout_text, starts[0].stdout_text);
    EXPECT_NE(worker, old_worker.pid());
    old_worker.await_end();
    EXPECT_TRUE(
        testing::eventually([&] { return test::workers_of(config_) == std::vector{worker}; }));
    EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(worker));

    const auto stopping = testing::run_process(command("stop"));
    EXPECT_EQ(stopping.stdout_text, "守护进程已停止\n") << stopping.stderr_text;
    ASSERT_TRUE(testing::eventually([&] { return testing::process_is_dead(worker); }));
  }
}

// Starts and restarts launched together, 0 to 15 ms apart, round after round: all end 0 and
// exactly one worker runs afterwards. Where each was launched before any had ended they ran
// together, and each names that one worker (a restart that came after another command's new worker
// takes that one; the first restart of a round still replaces the worker that ran before). Where a
// busy machine ran one only after another had ended, a worker the first named may since have been
// replaced, as by a restart run after it.
TEST_F(BackgroundWorkerE2e, StartsAndRestartsRunTogetherNameTheOneWorkerLeftRunning) {
  write_device();
  struct Mix {
    const char* name;
    std::vector<const char*> actions;
    bool from_a_running_worker;
  };
  const Mix mixes[] = {
      {"start, restart", {"start", "restart"}, false},
      {"restart, restart", {"restart", "restart"}, true},
      {"three restarts", {"restart", "restart", "restart"}, true},
  };
  constexpr int kRounds = 20;
  using Clock = std::chrono::steady_clock;
  std::optional<pid_t> running;
  for (const Mix& mix : mixes) {
    int rounds_together = 0;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(std::string(mix.name) + ", round " + std::to_string(round));
      if (running && !mix.from_a_running_worker) {
        EXPECT_EQ(run({"daemon", "stop"}).exit_code, 0);
        ASSERT_TRUE(testing::eventually([&] { return testing::process_is_dead(*running); }));
        running.reset();
      }
      const auto apart = std::chrono::milliseconds(round * 7 % 16);
      const std::size_t count = mix.actions.size();
      std::vector<testing::ProcessResult> results(count);
      std::vector<Clock::time_point> launched(count);
      std::vector<Clock::time_point> ended(count);
      {
        std::vector<std::jthread> commands;
        for (std::size_t i = 0; i < count; ++i) {
          commands.emplace_back([&, i] {
            std::this_thread::sleep_for(apart * i);
            launched[i] = Clock::now();
            results[i] = run({"daemon", mix.actions[i]});
            ended[i] = Clock::now();
          });
        }
      }
      const bool together = *std::max_element(launched.begin(), launched.end()) <
                            *std::min_element(ended.begin(), ended.end());
      rounds_together += together ? 1 : 0;
      std::vector<pid_t> named;
      for (std::size_t i = 0; i < count; ++i) {
        const testing::ProcessResult& r = results[i];
        const std::string said = std::string(mix.actions[i]) == "start" ? "守护进程已启动（PID "
                                                                        : "守护进程已重启（PID ";
        ASSERT_EQ(r.exit_code, 0) << mix.actions[i] << ": " << r.stderr_text
                                  << read(config_ / "daemon.log");
        ASSERT_TRUE(r.stdout_text.starts_with(said)) << r.stdout_text;
        named.push_back(track(std::stoi(r.stdout_text.substr(said.size()))));
      }
      std::vector<pid_t> left;
      ASSERT_TRUE(testing::eventually([&] {
        left = test::workers_of(config_);
        return left.size() == 1;
      })) << left.size();
      const pid_t worker = left.front();
      EXPECT_NE(std::find(named.begin(), named.end(), worker), named.end());
      for (std::size_t i = 0; i < count; ++i) {
        if (together) {
          EXPECT_EQ(named[i], worker) << mix.actions[i];
        } else if (named[i] != worker) {
          EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(named[i]); }));
        }
      }
      if (running) {
        EXPECT_NE(worker, *running);
        EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(*running); }));
      }
      running = worker;
      EXPECT_EQ(read(config_ / "daemon.pid"), std::to_string(worker));
    }
    // Commands launched milliseconds apart that each take far longer: only a machine busy all the
    // while runs every round's one after another.
    EXPECT_GT(rounds_together, 0) << mix.name;
  }
  EXPECT_EQ(run({"daemon", "stop"}).exit_code, 0);
}

}  // namespace
}  // namespace dravon::self_host::background_worker
