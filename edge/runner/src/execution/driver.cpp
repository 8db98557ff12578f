#include "execution/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd_io.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::execution_loop {

namespace {

using control_plane::ClaimedLease;
using control_plane::ControlPlaneClient;

void write_line(const DiagnosticSink& lines, std::string_view line) {
  if (lines) {
    lines(line);
  } else {
    (void)write_all(STDERR_FILENO, std::string(line) + "\n");
  }
}

ExecutionOutcome released(const ClaimedLease& claim, std::string reason) {
  return ExecutionOutcome{ExecutionOutcome::Released{claim.attempt_id, std::move(reason)}};
}

// Gives the lease back; the platform takes it back on its own if the release is lost. A stopping
// runner waits for the answer only briefly, so that its worker ends in time.
void release_lease(const ControlPlaneClient& client, const ClaimedLease& claim,
                   const std::atomic<bool>& stop) {
  std::optional<std::chrono::nanoseconds> wait;
  if (stop.load()) wait = kStoppingReleaseWait;
  (void)client.release(claim.attempt_id, claim.fencing_token, wait);
}

ExecutionOutcome settle_failure(const ControlPlaneClient& client, const ClaimedLease& claim,
                                const RunFailure& failure, const std::atomic<bool>& stop) {
  if (failure.reportable && client.report_failure(claim.attempt_id, claim.fencing_token,
                                                  failure.code, failure.message, std::nullopt)) {
    return ExecutionOutcome{ExecutionOutcome::Completed{claim.attempt_id, failure.message, false}};
  }
  release_lease(client, claim, stop);
  return released(claim, failure.message);
}

// Once the run's end is settled with the platform (reported, released, or its wait handed over)
// and the attempt step has ended every process of it, its workspace goes, or stays for a later
// lease to restore a wait from. A folder that cannot be removed costs one line, never the outcome.
void settle_workspace(const ExecutionEnvironment& environment, const ClaimedLease& claim,
                      const ExecutionOutcome& outcome, const DiagnosticSink& lines) {
  sandbox::RunEnd end = sandbox::RunEnd::kReleased;
  if (std::holds_alternative<ExecutionOutcome::Completed>(outcome.value)) {
    end = sandbox::RunEnd::kReported;
  } else if (std::holds_alternative<ExecutionOutcome::HumanWaitPersisted>(outcome.value)) {
    end = sandbox::RunEnd::kWaitPersisted;
  }
  (void)sandbox::remove_finished_workspace(environment.workspaces_root, claim.attempt_id,
                                           claim.fencing_token, end, lines);
}

// The attempt step beside its keep-alive thread; nothing when that thread could not start.
std::optional<std::expected<ExecutionOutcome, RunFailure>> execute(
    const ControlPlaneClient& client, const ClaimedLease& claim,
    const ExecutionEnvironment& environment, const usage_spool::UsageSpool& spool,
    std::function<void()>& claim_hook, const AttemptStep& attempt_step,
    const DriverSettings& settings) {
  LeaseKeepaliveState state;
  AttemptStop local_stop;
  std::jthread keepalive;
  try {
    keepalive = std::jthread([&] {
      keep_lease_alive(client, claim.attempt_id, claim.fencing_token, local_stop, environment.stop,
                       state, settings.timing, settings.lines);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Declared after the thread, so the stop is set before the thread is joined on every path.
  std::optional<LeaseKeepaliveStop> stop_guard(std::in_place, local_stop);
  if (claim_hook) std::exchange(claim_hook, nullptr)();
  auto result = attempt_step(AttemptContext{client, claim, environment, spool, state});
  stop_guard.reset();
  keepalive.join();
  return result;
}

}  // namespace

std::expected<ExecutionOutcome, std::string> drive_claim(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, std::int64_t max_concurrent, std::uint64_t wait_millis,
    std::function<void()> claim_hook, const AttemptStep& attempt_step,
    const DriverSettings& settings) {
  const ControlPlaneClient client(exchange, environment.tenant_id, std::string(runner_id));
  const usage_spool::UsageSpool spool = usage_spool::UsageSpool::create(
      environment.workspaces_root, environment.tenant_id, runner_id);

  auto claimed = client.claim_wait(std::max<std::int64_t>(max_concurrent, 1),
                                   environment.capabilities, wait_millis);
  if (!claimed) return std::unexpected(std::move(claimed.error().text));
  if (!claimed->has_value()) {
    const usage_spool::LineSink replay_lines = settings.lines;
    if (auto replayed = spool.replay(client, replay_lines); !replayed) {
      write_line(settings.lines, std::string(kReplayKeptPrefix) + replayed.error());
    }
    return ExecutionOutcome{ExecutionOutcome::Idle{}};
  }
  const ClaimedLease& claim = **claimed;

  if (environment.stop.load()) {
    release_lease(client, claim, environment.stop);
    return released(claim, std::string(kStoppingAfterClaim));
  }

  if (auto started = client.start(claim.attempt_id, claim.fencing_token); !started) {
    return settle_failure(client, claim,
                          RunFailure::create(codes::kControlPlaneUnavailable, started.error().text),
                          environment.stop);
  }

  auto result = execute(client, claim, environment, spool, claim_hook, attempt_step, settings);
  ExecutionOutcome outcome;
  if (!result) {
    release_lease(client, claim, environment.stop);
    outcome = released(claim, std::string(kKeepaliveThreadFailed));
  } else if (!*result) {
    outcome = settle_failure(client, claim, result->error(), environment.stop);
  } else {
    if (std::holds_alternative<ExecutionOutcome::Released>(result->value().value)) {
      release_lease(client, claim, environment.stop);
    }
    outcome = std::move(result->value());
  }
  settle_workspace(environment, claim, outcome, settings.lines);
  return outcome;
}

}  // namespace dravon::execution_loop
