#include "daemon/background_worker.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/child_process.hpp"
#include "base/os/os.hpp"
#include "daemon/daemon_files.hpp"

namespace dravon::self_host {
namespace {

namespace fs = std::filesystem;

CliError stop_failed(const char* message) {
  return CliError::validation("CLI_DAEMON_STOP_FAILED", message);
}

bool alive(std::uint32_t pid) { return process_liveness(pid) == ProcessLiveness::Alive; }

bool runs_this_program(std::uint32_t pid) {
  const auto own = os::own_executable_path();
  const auto other = os::executable_path_of(static_cast<pid_t>(pid));
  if (!own || !other) return false;
  std::error_code ec;
  return fs::equivalent(*own, *other, ec) && !ec;
}

// ESRCH is a process already gone; any other refusal fails while the process lives.
Result<void> send(std::uint32_t pid, int signal_number, const char* failure) {
  const auto sent = signal_process(static_cast<pid_t>(pid), signal_number);
  if (!sent && sent.error() != ESRCH && alive(pid)) return std::unexpected(stop_failed(failure));
  return {};
}

}  // namespace

Result<std::uint32_t> recorded_worker() {
  const std::uint32_t pid = DRAVON_TRY(read_pid());
  if (!alive(pid) || !runs_this_program(pid)) {
    return std::unexpected(CliError::validation("CLI_DAEMON_NOT_RUNNING", "守护进程未运行"));
  }
  return pid;
}

Result<void> stop_daemon_process(std::uint32_t pid, StopTiming timing) {
  DRAVON_TRY_VOID(send(pid, SIGTERM, "守护进程停止失败"));
  const auto deadline = std::chrono::steady_clock::now() + timing.grace;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.poll);
  }
  if (alive(pid)) {
    DRAVON_TRY_VOID(send(pid, SIGKILL, "守护进程强制停止失败"));
    // A killed process ends, and is reaped by its parent, a moment after the signal.
    const auto reaped_by = std::chrono::steady_clock::now() + timing.after_kill;
    while (alive(pid) && std::chrono::steady_clock::now() < reaped_by) {
      std::this_thread::sleep_for(timing.poll);
    }
  }
  if (alive(pid)) return std::unexpected(stop_failed("守护进程在强制停止后仍然存活"));
  return {};
}

Result<std::string> stop_background() {
  const std::uint32_t pid = DRAVON_TRY(recorded_worker());
  DRAVON_TRY_VOID(stop_daemon_process(pid));
  return std::string("守护进程已停止");
}

}  // namespace dravon::self_host
