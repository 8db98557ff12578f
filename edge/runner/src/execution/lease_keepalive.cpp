/*
 * Renews an attempt's lease in a loop and passes its loss to the attempt through a mutex-guarded
 * text. The loop sleeps on AttemptStop, so setting that stop wakes it at once, while the runner's
 * flag is only checked around each sleep and request. The preparation check reads the same flag
 * and text. Renewal intervals use the steady clock, which wall-clock changes cannot disturb; the
 * execution deadline is an epoch time and needs the system clock.
 */
#include "execution/lease_keepalive.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/fd_io.hpp"

namespace dravon::execution_loop {

namespace {

using SteadyClock = std::chrono::steady_clock;

void standard_error(std::string_view line) {
  (void)write_all(STDERR_FILENO, std::string(line) + "\n");
}

}  // namespace

void LeaseKeepaliveState::record(std::string failure) {
  const std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::optional<std::string> LeaseKeepaliveState::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void AttemptStop::set() {
  {
    // Changed under the mutex so that a waiter cannot miss the notification between testing the
    // flag and falling asleep.
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  set_.notify_all();
}

bool AttemptStop::is_set() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

bool AttemptStop::wait_until(SteadyClock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when the stop was set before the
  // wait began.
  return set_.wait_until(lock, deadline, [&] { return stopped_; });
}

void keep_lease_alive(const control_plane::ControlPlaneClient& client, std::string_view attempt_id,
                      std::uint64_t fencing_token, const AttemptStop& local_stop,
                      const std::atomic<bool>& runner_stop, LeaseKeepaliveState& state,
                      const KeepaliveTiming& timing, const DiagnosticSink& diagnostics) {
  auto last_confirmed = SteadyClock::now();
  auto last_attempt = last_confirmed;
  if (local_stop.is_set()) return;
  // A stopping runner renews nothing more, and a renewal still out then ends at once: the run's
  // release waits for this thread, within the worker's wait for its runs.
  const std::shared_ptr<const control_plane::ControlPlaneClient> renewing =
      client.until_stopped(runner_stop);
  bool retrying = false;
  for (;;) {
    const auto wait = retrying ? timing.retry_interval : timing.renewal_interval;
    if (runner_stop.load()) return;
    // Counted from the start of the last attempt, so time spent in a slow request shortens the
    // following sleep.
    if (local_stop.wait_until(last_attempt + wait)) return;
    // The runner's flag does not wake the sleep, so it may have been set meanwhile.
    if (runner_stop.load()) return;
    last_attempt = SteadyClock::now();
    const auto renewed = renewing->renew_checked(attempt_id, fencing_token, 1, true);
    // A renewal cut short by the stop says nothing about the lease, so no failure is recorded.
    if (!renewed && runner_stop.load()) return;
    if (renewed) {
      last_confirmed = SteadyClock::now();
      retrying = false;
    } else if (!renewed.error().temporary()) {
      state.record("独立续租被服务端拒绝：" + renewed.error().text);
      // With the defaults and instant failures, a lease confirmed at 0 s is tried at 10 s, then
      // every 2 s; the try at 24 s is still tolerated and the one at 26 s gives up.
      return;
    } else if (SteadyClock::now() - last_confirmed >= timing.give_up_window) {
      state.record("续约超过安全窗口仍未确认：" + renewed.error().text);
      return;
    } else {
      retrying = true;
      const std::string line =
          retry_diagnostic_line(attempt_id, codes::kExecutionRenewRetry,
                                "独立续租暂时失败，将在安全窗口内重试：" + renewed.error().text);
      if (diagnostics) {
        diagnostics(line);
      } else {
        standard_error(line);
      }
    }
    if (local_stop.is_set()) return;
  }
}

std::optional<std::string> lease_keepalive_failure(const LeaseKeepaliveState& state) {
  return state.failure();
}

std::expected<void, RunFailure> require_preparation_active(const LeaseKeepaliveState& state,
                                                           const std::atomic<bool>& runner_stop) {
  // The stop is tested first, so a stopping runner reports its shutdown even when the lease has
  // failed too. Both cases release the run.
  if (runner_stop.load()) {
    return std::unexpected(
        RunFailure::release(codes::kRunnerShutdown, "daemon 正在关闭，已停止启动准备"));
  }
  if (auto failure = lease_keepalive_failure(state)) {
    return std::unexpected(RunFailure::release(codes::kControlPlaneUnavailable, *failure));
  }
  return {};
}

std::expected<std::chrono::seconds, RunFailure> remaining_execution_time(std::uint64_t deadline) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::uint64_t now = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  // Compared before subtracting, since the unsigned difference would wrap. Deadline 1000 at 997
  // leaves 3 seconds; at 1000 it is the time-out.
  if (deadline > now) return std::chrono::seconds(static_cast<std::int64_t>(deadline - now));
  return std::unexpected(
      RunFailure::create(codes::kExecutionHardTimeout, "执行在用户补充后已到统一截止时间"));
}

}  // namespace dravon::execution_loop
