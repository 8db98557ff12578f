#include "daemon/background_worker.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "bridges/runtime_handoff.hpp"
#include "daemon/daemon_codes.hpp"
#include "daemon/daemon_files.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/device_config.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

CliError start_failed(const char* message) {
  return daemon_error(DaemonCode::kDaemonStartFailed, message);
}

CliError stop_failed(const char* message) {
  return daemon_error(DaemonCode::kDaemonStopFailed, message);
}

bool alive(std::uint32_t pid) { return process_liveness(pid) == ProcessLiveness::Alive; }

// ESRCH is a process already gone; any other refusal fails while the process lives.
Result<void> send(std::uint32_t pid, int signal_number, const char* failure) {
  const auto sent = signal_process(static_cast<pid_t>(pid), signal_number);
  if (!sent && sent.error() != ESRCH && alive(pid)) return std::unexpected(stop_failed(failure));
  return {};
}

// After TERM: the wait, and KILL once the grace has passed.
Result<StopOutcome> await_stop(std::uint32_t pid, StopTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.grace;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.poll);
  }
  if (!alive(pid)) return StopOutcome::kEnded;
  DRAVON_TRY_VOID(send(pid, SIGKILL, "守护进程强制停止失败"));
  // A killed process ends, and is reaped by its parent, a moment after the signal.
  const auto reaped_by = std::chrono::steady_clock::now() + timing.after_kill;
  while (alive(pid) && std::chrono::steady_clock::now() < reaped_by) {
    std::this_thread::sleep_for(timing.poll);
  }
  if (alive(pid)) return std::unexpected(stop_failed("守护进程在强制停止后仍然存活"));
  return StopOutcome::kKilled;
}

}  // namespace

Result<StopOutcome> stop_daemon_process(std::uint32_t pid, StopTiming timing) {
  DRAVON_TRY_VOID(send(pid, SIGTERM, "守护进程停止失败"));
  return await_stop(pid, timing);
}

Result<StopOutcome> stop_background() {
  const std::uint32_t pid = DRAVON_TRY(live_worker());
  StopTiming timing;
  timing.grace = shortened_wait(kStopGraceVariable, timing.grace);
  DRAVON_TRY_VOID(send(pid, SIGTERM, "守护进程停止失败"));
  // Said at once, so that a start or status meanwhile does not take the worker for a running one;
  // the worker says so itself as its stop begins.
  mark_worker_stopping(pid);
  const StopOutcome outcome = DRAVON_TRY(await_stop(pid, timing));
  // A killed worker writes no last line of its own.
  if (outcome == StopOutcome::kKilled) {
    log_event("守护进程（PID " + std::to_string(pid) + "）" + std::string(kKilledNote));
  }
  return outcome;
}

Result<std::uint32_t> start_background(StartTiming timing) {
  if (!runtime_handoff::requested()) {
    if (requester_runtime_marker()) {
      return std::unexpected(
          daemon_error(DaemonCode::kRuntimeHandoffRequired,
                       "Requester Runtime V2 必须由当前 Desktop 会话重新完成一次性交接"));
    }
    DRAVON_TRY(load_config());
  }
  if (const auto pid = live_worker()) return *pid;
  const auto executable = os::own_executable_path();
  if (!executable) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonExecutableMissing));
  }
  const fs::path dir = DRAVON_TRY(config_dir());
  const fs::path log_path = dir / kDaemonLog;
  DRAVON_TRY_VOID(rotate_log(log_path));
  const UniqueFd log = DRAVON_TRY(secure_file(log_path, true));
  const UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_copy.valid()) {
    return std::unexpected(daemon_error(DaemonCode::kDaemonLogFailed, "无法打开守护进程日志"));
  }
  ChildCommand command;
  command.program = *executable;
  command.arguments = {"daemon", "foreground"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kGiven;
  command.given_stdout = log.get();
  command.stderr_mode = Stdio::kGiven;
  command.given_stderr = log_copy.get();
  // The worker keeps the command's environment (hand-off variables reach it) and working folder,
  // but leads a session of its own with no controlling terminal: the hang-up when the command's
  // terminal closes, and an interrupt or quit typed there, are the terminal's business, not the
  // worker's. Only a stop, or a signal sent to its pid, ends it.
  command.new_session = true;
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(start_failed("守护进程启动失败"));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // Only the child that takes the installation's lock becomes the worker: one that finds it held
  // (another start's child, a moment earlier) waits for the holder to record itself and ends, and
  // the start names that worker, as it would had it come a moment later.
  const auto deadline = std::chrono::steady_clock::now() + timing.watch;
  for (;;) {
    // Asked of the child itself: a probe by signal would count an unreaped child as alive.
    const auto exited = child->try_wait();
    const bool ended = exited && exited->has_value();
    if (const auto recorded = live_worker()) {
      // Never waited for or killed from here on: a worker outlives this command, and a child that
      // gives way ends by itself.
      if (!ended) (void)child->release();
      return *recorded;
    }
    if (ended) return std::unexpected(start_failed("守护进程启动后立即退出，请查看 daemon logs"));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.interval);
  }
  if (auto exited = child->try_wait(); !exited || exited->has_value()) {
    return std::unexpected(start_failed("守护进程启动失败，请查看 daemon logs"));
  }
  (void)child->release();
  DRAVON_TRY_VOID(write_private(dir / kPidFile, std::to_string(pid)));
  return pid;
}

}  // namespace dravon::self_host
