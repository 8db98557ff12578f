// The `daemon` commands against pid files that name our worker (also after its program file was
// replaced in place, or one run from a copy of the program at another path), a process that
// merely reuses a recorded id, or a process that is gone.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/os/os.hpp"
#include "task_worker_e2e_fixture.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;
using test::Worker;

enum class Recorded {
  kUnrelatedProcess,    // a live process under an id that a worker once had
  kUnrelatedSameStart,  // the same, recorded with its own start time (a copied folder, a reboot)
  kUnrelatedOldForm,    // the same, `daemon.identity` without a start time
  kUnrelatedNoIdentity,
  kDeadProcess,
  kOurWorker,
  kOurWorkerReplaced,  // the program file was replaced in place while the worker ran
  kOldForm,            // `daemon.identity` without a start time
  kOldFormReplaced,
  kOurWorkerElsewhere,  // run from a copy of the program at another path (another version)
};

struct Row {
  const char* name;
  Recorded recorded;
  bool ours;  // the commands must take the recorded process for the worker
};

constexpr Row kRows[] = {
    {"live unrelated process", Recorded::kUnrelatedProcess, false},
    {"live unrelated process, its own start time recorded", Recorded::kUnrelatedSameStart, false},
    {"live unrelated process, identity without start time", Recorded::kUnrelatedOldForm, false},
    {"live unrelated process, no identity", Recorded::kUnrelatedNoIdentity, false},
    {"dead process", Recorded::kDeadProcess, false},
    {"our worker", Recorded::kOurWorker, true},
    {"our worker, program replaced", Recorded::kOurWorkerReplaced, true},
    {"identity without start time", Recorded::kOldForm, true},
    {"identity without start time, program replaced", Recorded::kOldFormReplaced, true},
    {"our worker, run from a copy of the program elsewhere", Recorded::kOurWorkerElsewhere, true},
};

const std::string kNotRunningError = "错误 [CLI_DAEMON_NOT_RUNNING] 守护进程未运行\n";

class DaemonIdentityE2e : public WorkerE2e {
 protected:
  void SetUp() override {
    WorkerE2e::SetUp();
    write_device();
    fs::create_directories(root_ / "program");
    // A second file with the same contents stands for the update that replaces the program.
    fs::copy_file(dravon::testing::dravon_program_path(), root_ / "update");
    install(dravon::testing::dravon_program_path());
  }

  fs::path program() const { return root_ / "program" / "dravon"; }

  // Puts `from` at the program's path by a rename, as an installer replaces a program in place.
  void install(const fs::path& from) const {
    std::error_code ec;
    // A rename between two names of one file does nothing.
    if (fs::equivalent(from, program(), ec)) return;
    const fs::path staged = root_ / "program" / "staged";
    fs::create_hard_link(from, staged, ec);
    if (ec) fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, program());
  }

  testing::ProcessResult run_program(const std::vector<std::string>& args) const {
    testing::ProcessRequest request;
    request.executable = program().string();
    request.args = args;
    request.env = environment();
    request.timeout = std::chrono::seconds(60);
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // The worker, run from the program's path or from `elsewhere`.
  ChildCommand foreground(const std::optional<fs::path>& elsewhere = std::nullopt) const {
    ChildCommand command;
    command.program = elsewhere.value_or(program()).string();
    command.arguments = {"daemon", "foreground"};
    command.environment = environment();
    // A sanitized build's leak check at exit can outlast the stop's grace on a busy machine, and
    // these tests are about whom a stop signals.
    command.environment->push_back("ASAN_OPTIONS=detect_leaks=0");
    command.stdout_mode = Stdio::kNull;
    command.stderr_mode = Stdio::kNull;
    return command;
  }

  // Until the worker's own pid files name it.
  bool recorded_itself(pid_t pid) const {
    const std::string text = std::to_string(pid);
    return testing::eventually(
        [&] {
          return read(config_ / "daemon.pid") == text &&
                 read(config_ / "daemon.identity").starts_with(text + "\n");
        },
        testing::kPatience);
  }

  // Lays out the row's files (and process); the process the files name.
  std::unique_ptr<Worker> arrange(Recorded recorded, pid_t& named) {
    install(dravon::testing::dravon_program_path());
    for (const char* name : {"daemon.pid", "daemon.identity", "daemon.execution-health.json"}) {
      fs::remove(config_ / name);
    }
    std::unique_ptr<Worker> process;
    switch (recorded) {
      case Recorded::kUnrelatedProcess:
      case Recorded::kUnrelatedSameStart:
      case Recorded::kUnrelatedOldForm:
      case Recorded::kUnrelatedNoIdentity: {
        process = std::make_unique<Worker>(other_program_running());
        named = process->pid();
        // Written by a worker that had this id before: another start time, or none recorded.
        write(config_ / "daemon.pid", std::to_string(named));
        if (recorded == Recorded::kUnrelatedProcess) {
          write(config_ / "daemon.identity", std::to_string(named) + "\n0.2.38\n17\n");
        } else if (recorded == Recorded::kUnrelatedSameStart) {
          const auto start = os::process_status(named).value().start_time;
          write(config_ / "daemon.identity",
                std::to_string(named) + "\n0.2.38\n" + std::to_string(start) + "\n");
        } else if (recorded == Recorded::kUnrelatedOldForm) {
          write(config_ / "daemon.identity", std::to_string(named) + "\n0.2.38\n");
        }
        return process;
      }
      case Recorded::kDeadProcess: {
        ChildCommand ended;
        ended.program = "true";
        auto child = ChildProcess::spawn(ended);
        named = child.value().pid();
        EXPECT_TRUE(child->wait().has_value());
        write(config_ / "daemon.pid", std::to_string(named));
        write(config_ / "daemon.identity", std::to_string(named) + "\n0.2.38\n17\n");
        return process;
      }
      default:
        break;
    }
    // The copy the update would install stands for another version installed at another path.
    process = std::make_unique<Worker>(foreground(recorded == Recorded::kOurWorkerElsewhere
                                                      ? std::optional(root_ / "update")
                                                      : std::nullopt));
    named = process->pid();
    EXPECT_TRUE(recorded_itself(named));
    const auto start = os::process_status(named);
    EXPECT_EQ(
        read(config_ / "daemon.identity"),
        std::to_string(named) + "\n0.2.38\n" + std::to_string(start.value().start_time) + "\n");
    if (recorded == Recorded::kOldForm || recorded == Recorded::kOldFormReplaced) {
      write(config_ / "daemon.identity", std::to_string(named) + "\n0.2.38\n");
    }
    if (recorded == Recorded::kOurWorkerReplaced || recorded == Recorded::kOldFormReplaced) {
      install(root_ / "update");
      EXPECT_EQ(os::executable_path_of(named).value(), program().string() + " (deleted)");
    }
    return process;
  }

  // A worker that a command started in the background: this test's program, ended here.
  void end_started(const std::string& output, const std::string& before, pid_t not_this) const {
    ASSERT_TRUE(output.starts_with(before)) << output;
    const pid_t started = std::stoi(output.substr(before.size()));
    EXPECT_NE(started, not_this);
    // The worker rewrites the file in place as it starts; a busy machine may show it mid-write.
    EXPECT_TRUE(testing::eventually([&] {
      return read(config_ / "daemon.pid") == std::to_string(started);
    })) << read(config_ / "daemon.pid");
    const auto path = os::executable_path_of(started);
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(path->starts_with(program().string())) << *path;
    EXPECT_TRUE(signal_process(started, SIGKILL).has_value());
    EXPECT_TRUE(testing::eventually([&] { return testing::process_is_dead(started); }));
  }
};

// An update replaces the program while a worker is starting: the worker runs on, and starts
// its helpers from the program now at its path.
TEST_F(DaemonIdentityE2e, AWorkerWhoseProgramIsReplacedAsItStartsRunsOn) {
  Worker worker(foreground());
  // Held while the update lands, so it lands before the worker looks at its own file.
  ASSERT_TRUE(signal_process(worker.pid(), SIGSTOP).has_value());
  install(root_ / "update");
  ASSERT_TRUE(signal_process(worker.pid(), SIGCONT).has_value());
  ASSERT_TRUE(recorded_itself(worker.pid()));
  EXPECT_TRUE(
      platform_.wait_for(testing::FakePlatform::Route::kHeartbeat, 1, std::chrono::seconds(30)));
  EXPECT_TRUE(worker.alive());
}

TEST_F(DaemonIdentityE2e, StatusCountsOnlyOurWorker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    pid_t named = 0;
    auto process = arrange(row.recorded, named);
    const auto r = run_program({"daemon", "status"});
    EXPECT_EQ(r.exit_code, 0);
    if (row.ours) {
      EXPECT_TRUE(r.stdout_text.starts_with("守护进程在线（PID " + std::to_string(named) + "，"))
          << r.stdout_text;
    } else {
      EXPECT_EQ(r.stdout_text, "守护进程未运行（未安装系统自启）\n");
    }
  }
}

TEST_F(DaemonIdentityE2e, StartKeepsOnlyOurWorker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    pid_t named = 0;
    auto process = arrange(row.recorded, named);
    const auto r = run_program({"daemon", "start"});
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
    if (row.ours) {
      EXPECT_EQ(r.stdout_text, "守护进程已启动（PID " + std::to_string(named) + "）\n");
    } else {
      end_started(r.stdout_text, "守护进程已启动（PID ", named);
    }
    if (process) {
      EXPECT_TRUE(process->alive());
    }
  }
}

TEST_F(DaemonIdentityE2e, StopSignalsOnlyOurWorker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    pid_t named = 0;
    auto process = arrange(row.recorded, named);
    const auto r = run_program({"daemon", "stop"});
    if (row.ours) {
      EXPECT_EQ(r.stdout_text, "守护进程已停止\n");
      EXPECT_EQ(r.exit_code, 0);
      process->await_end();
      EXPECT_TRUE(WIFEXITED(process->status())) << "ended by TERM, in order";
    } else {
      EXPECT_EQ(r.stderr_text, kNotRunningError);
      EXPECT_EQ(r.exit_code, 2);
      if (process) {
        EXPECT_TRUE(process->alive());
      }
    }
  }
}

TEST_F(DaemonIdentityE2e, RestartReplacesOnlyOurWorker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    pid_t named = 0;
    auto process = arrange(row.recorded, named);
    const auto r = run_program({"daemon", "restart"});
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.exit_code, 0);
    end_started(r.stdout_text, "守护进程已重启（PID ", named);
    if (row.ours) {
      process->await_end();
    } else if (process) {
      EXPECT_TRUE(process->alive());
    }
  }
}

TEST_F(DaemonIdentityE2e, ForegroundRefusesOnlyOurWorker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    pid_t named = 0;
    auto process = arrange(row.recorded, named);
    if (row.ours) {
      const auto r = run_program({"--output", "json", "daemon", "foreground"});
      EXPECT_EQ(
          r.stderr_text,
          R"({"schema":"dravon.cli.v1","ok":false,"error":{"code":"CLI_DAEMON_ALREADY_RUNNING","message":"已有守护进程正在运行","exit":2}})"
          "\n");
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_TRUE(process->alive());
    } else {
      Worker second(foreground());
      EXPECT_TRUE(recorded_itself(second.pid()));
      EXPECT_TRUE(signal_process(second.pid(), SIGTERM).has_value());
      second.await_end();
      if (process) {
        EXPECT_TRUE(process->alive());
      }
    }
  }
}

}  // namespace
}  // namespace dravon::self_host
