#include "execution/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd_io.hpp"
#include "base/text_forms.hpp"
#include "execution/running_attempts.hpp"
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

using ReleaseAnswer = ExecutionOutcome::ReleaseAnswer;
using Clock = std::chrono::steady_clock;

struct ReleaseResult {
  ReleaseAnswer answer = ReleaseAnswer::kNotSent;
  std::string failure;
};

// Gives the lease back and says what the platform made of it; the platform takes the lease back
// on its own once it expires if the release is lost. A try that fails at once (a reset or closed
// connection, a busy answer) goes out again while the wait lasts. A try whose answer never came
// may still have reached the platform, so a refusal of a later one is no plain refusal. A stopping
// runner waits only briefly, counted from when the stop is first seen, so that its worker ends in
// time.
ReleaseResult release_lease(const ControlPlaneClient& client, const ClaimedLease& claim,
                            const std::atomic<bool>& stop) {
  bool stopping = stop.load();
  bool answer_lost = false;
  auto until = Clock::now() + (stopping ? std::chrono::nanoseconds(kStoppingReleaseWait)
                                        : std::chrono::nanoseconds(kReleaseWait));
  for (;;) {
    const auto left = until - Clock::now();
    auto done = client.release(claim.attempt_id, claim.fencing_token,
                               std::max<std::chrono::nanoseconds>(left, kReleaseRetrySpacing));
    if (done) return {ReleaseAnswer::kTaken, {}};
    if (!done.error().temporary()) {
      return {answer_lost ? ReleaseAnswer::kLostThenRefused : ReleaseAnswer::kRefused,
              std::move(done.error().text)};
    }
    if (done.error().kind == control_plane::CallFailureKind::kTransport) answer_lost = true;
    if (!stopping && stop.load()) {
      stopping = true;
      until = std::min(until, Clock::now() + kStoppingReleaseWait);
    }
    if (until - Clock::now() <= kReleaseRetrySpacing) {
      return {ReleaseAnswer::kUnanswered, std::move(done.error().text)};
    }
    std::this_thread::sleep_for(kReleaseRetrySpacing);
  }
}

// The run given back: its lease released, and what became of that noted with the reason.
ExecutionOutcome released(const ControlPlaneClient& client, const ClaimedLease& claim,
                          std::string reason, const std::atomic<bool>& stop) {
  ReleaseResult release = release_lease(client, claim, stop);
  return ExecutionOutcome{ExecutionOutcome::Released{claim.attempt_id, std::move(reason),
                                                     release.answer, std::move(release.failure)}};
}

ExecutionOutcome settle_failure(const ControlPlaneClient& client, const ClaimedLease& claim,
                                const RunFailure& failure, const std::atomic<bool>& stop) {
  if (failure.reportable && client.report_failure(claim.attempt_id, claim.fencing_token,
                                                  failure.code, failure.message, std::nullopt)) {
    return ExecutionOutcome{ExecutionOutcome::Completed{claim.attempt_id, failure.message, false}};
  }
  return released(client, claim, failure.message, stop);
}

// The claim's long poll, the start confirmation and the idle replay are pointless once the runner
// stops: each ends a short grace after (an answer on its way still comes), and none is sent later.
// The worker waits for its claims as for its runs, so none of them may hold it up.
std::shared_ptr<const ControlPlaneClient> stoppable(const ControlPlaneClient& client,
                                                    const ExecutionEnvironment& environment) {
  if (environment.stop_window) return client.standalone(environment.stop_window);
  auto window = std::make_shared<control_plane::RequestWindow>();
  window->follow(environment.stop, kStoppingAnswerGrace);
  return client.standalone(std::move(window));
}

// Once the run's end is settled with the platform (reported, released, or its wait handed over)
// and the attempt step has ended every process of it, its workspace goes, or stays for a later
// lease to restore a wait from. The attempt is recorded as settled first, on disk too, so that a
// worker killed while its mark goes leaves the one or the other for the next: a repeated answer
// naming the lease then starts nothing. A release the platform never answered keeps the run's
// mark: the platform may hand the lease back to a later worker, which must not run it again. A
// folder that cannot be removed costs one line, never the outcome.
void settle_workspace(const ExecutionEnvironment& environment, const ClaimedLease& claim,
                      RunningAttempt& running, const ExecutionOutcome& outcome,
                      const DiagnosticSink& lines) {
  running.settle();
  sandbox::RunEnd end = sandbox::RunEnd::kReleased;
  if (std::holds_alternative<ExecutionOutcome::Completed>(outcome.value)) {
    end = sandbox::RunEnd::kReported;
  } else if (std::holds_alternative<ExecutionOutcome::HumanWaitPersisted>(outcome.value)) {
    end = sandbox::RunEnd::kWaitPersisted;
  } else if (const auto* given_back = std::get_if<ExecutionOutcome::Released>(&outcome.value);
             given_back != nullptr && given_back->release == ReleaseAnswer::kUnanswered) {
    end = sandbox::RunEnd::kReleaseUnanswered;
  }
  (void)sandbox::remove_finished_workspace(environment.workspaces_root, claim.attempt_id,
                                           claim.fencing_token, end, lines);
}

// How the worker's lines on a claim answer it does not run name the answer's lease:
// "<prefix><attempt>（租约令牌 <its fence>）".
std::string answered_lease(const ClaimedLease& claim) {
  return std::string(kAlreadyRunningPrefix) + text_forms::shown_text(claim.attempt_id) +
         "（租约令牌 " + std::to_string(claim.fencing_token) + "）";
}

// The worker's line for an answer naming an attempt that runs here already, was settled here, or
// was run by an earlier worker under a later fence.
std::string held_line(const ClaimedLease& claim, const AttemptHeld& held) {
  std::string line = answered_lease(claim);
  const std::string fence = std::to_string(held.fence);
  switch (held.why) {
    case AttemptHeld::Why::kRunning:
      return line + "已在本机运行（租约令牌 " + fence + "）" + std::string(kAlreadyRunningEnd);
    case AttemptHeld::Why::kSettled:
      return line + "已在本机结束（租约令牌 " + fence + "）" + std::string(kAlreadySettledEnd);
    case AttemptHeld::Why::kEarlierWorker:
      break;
  }
  return line + std::string(kEarlierWorkerRan) + fence + std::string(kEarlierWorkerEnd);
}

void note_line(const ExecutionEnvironment& environment, const DriverSettings& settings,
               const std::string& line) {
  if (environment.note) {
    environment.note(line);
  } else {
    write_line(settings.lines, line);
  }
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

std::string released_reason(const ExecutionOutcome::Released& released) {
  switch (released.release) {
    case ReleaseAnswer::kNotSent:
      break;
    case ReleaseAnswer::kTaken:
      return released.reason + std::string(kReleaseTaken);
    case ReleaseAnswer::kRefused:
      return released.reason + std::string(kReleaseRefused) + released.release_failure;
    case ReleaseAnswer::kLostThenRefused:
      return released.reason + std::string(kReleaseLostThenRefused) + released.release_failure;
    case ReleaseAnswer::kUnanswered:
      return released.reason + std::string(kReleaseUnanswered) + released.release_failure +
             std::string(kReleaseUnansweredEnd);
  }
  return released.reason;
}

std::expected<ExecutionOutcome, std::string> drive_claim(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, std::int64_t max_concurrent, std::uint64_t wait_millis,
    std::function<void()> claim_hook, const AttemptStep& attempt_step,
    const DriverSettings& settings) {
  const ControlPlaneClient client(exchange, environment.tenant_id, std::string(runner_id));
  const auto until_stopped = stoppable(client, environment);
  const usage_spool::UsageSpool spool = usage_spool::UsageSpool::create(
      environment.workspaces_root, environment.tenant_id, runner_id);

  // A claim sent now would only be cut.
  if (environment.stop.load()) return ExecutionOutcome{ExecutionOutcome::Idle{}};
  auto claimed = until_stopped->claim_wait(std::max<std::int64_t>(max_concurrent, 1),
                                           environment.capabilities, wait_millis);
  if (!claimed) {
    // Ended by the stop, or failed as it came: either way nothing is claimed. Without an answer
    // the platform may still have granted a lease, which nothing here can release: it goes back
    // when it expires, and the log says so.
    if (environment.stop.load()) {
      if (claimed.error().kind == control_plane::CallFailureKind::kTransport && environment.note) {
        environment.note(kClaimCutAtStop);
      }
      return ExecutionOutcome{ExecutionOutcome::Idle{}};
    }
    return std::unexpected(std::move(claimed.error().text));
  }
  if (!claimed->has_value()) {
    // A stopping runner leaves the facts for its next start.
    if (environment.stop.load()) return ExecutionOutcome{ExecutionOutcome::Idle{}};
    const usage_spool::LineSink replay_lines = settings.lines;
    if (auto replayed = spool.replay(*until_stopped, replay_lines); !replayed) {
      write_line(settings.lines, std::string(kReplayKeptPrefix) + replayed.error());
    }
    return ExecutionOutcome{ExecutionOutcome::Idle{}};
  }
  const ClaimedLease& claim = **claimed;

  // An answer naming an attempt that runs here already starts nothing and gives nothing back (a
  // release would end the running lease of that very attempt): the run goes on, its own lease
  // keeping decides its end, and the claim takes no slot. An attempt settled here under this fence
  // or a later one, or one an earlier worker ran under a later fence, is as good as running: a run
  // of it would send its usage event ids and batch numbers again, or its lease is stale.
  auto running = RunningAttempt::enter(claim.attempt_id, claim.fencing_token, environment.attempts);
  if (!running) {
    note_line(environment, settings, held_line(claim, running.error()));
    return ExecutionOutcome{ExecutionOutcome::Idle{}};
  }
  // The very lease an earlier worker was running when it ended: what that run sent is not known
  // here, so nothing runs under it again. It goes back, for the platform to lease the attempt anew
  // under a later fence, and the claim takes no slot. The run's mark goes once the platform has
  // answered the release, and stays for the next worker otherwise.
  if (running->run_by_earlier_worker()) {
    ReleaseResult release = release_lease(client, claim, environment.stop);
    const ExecutionOutcome given_back{ExecutionOutcome::Released{
        claim.attempt_id, answered_lease(claim) + std::string(kEarlierWorkerSameFence),
        release.answer, std::move(release.failure)}};
    note_line(environment, settings,
              released_reason(std::get<ExecutionOutcome::Released>(given_back.value)));
    settle_workspace(environment, claim, *running, given_back, settings.lines);
    return ExecutionOutcome{ExecutionOutcome::Idle{}};
  }

  if (environment.stop.load()) {
    return released(client, claim, std::string(kStoppingAfterClaim), environment.stop);
  }

  if (auto started = until_stopped->start(claim.attempt_id, claim.fencing_token); !started) {
    // A start the stop ended, or one that failed as the stop came: the run never began, and the
    // lease the platform granted goes back.
    if (environment.stop.load()) {
      return released(client, claim, std::string(kStoppingAfterClaim), environment.stop);
    }
    return settle_failure(client, claim,
                          RunFailure::create(codes::kControlPlaneUnavailable, started.error().text),
                          environment.stop);
  }

  auto result = execute(client, claim, environment, spool, claim_hook, attempt_step, settings);
  ExecutionOutcome outcome;
  if (!result) {
    outcome = released(client, claim, std::string(kKeepaliveThreadFailed), environment.stop);
  } else if (!*result) {
    outcome = settle_failure(client, claim, result->error(), environment.stop);
  } else if (auto* given_back = std::get_if<ExecutionOutcome::Released>(&result->value().value)) {
    outcome = released(client, claim, std::move(given_back->reason), environment.stop);
  } else {
    outcome = std::move(result->value());
  }
  settle_workspace(environment, claim, *running, outcome, settings.lines);
  return outcome;
}

}  // namespace dravon::execution_loop
