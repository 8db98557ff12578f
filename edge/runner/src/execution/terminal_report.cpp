/*
 * Decides when an attempt's final result may be sent, sends it, and turns the reply into the
 * pump's next step. Judging the reply is separate from sending, so a caller can send on another
 * thread and judge later. TerminalReportState carries the last failure from one pass to the next
 * and so spaces the retries.
 */
#include "execution/terminal_report.hpp"

#include <string>

#include "execution/run_failure.hpp"

namespace dravon::execution_loop {
namespace {

bool delivery_incomplete(const control_plane::CallFailure& failure) {
  // Needs both the status and the code; the same code under another status is handled as an
  // ordinary failure.
  return failure.status &&
         (*failure.status == 400 || *failure.status == 409 || *failure.status == 422) &&
         failure.code == kArtifactDeliveryIncomplete;
}

control_plane::Done send_report(const control_plane::ControlPlaneClient& client,
                                std::string_view attempt_id, std::uint64_t fencing_token,
                                const TerminalResult& terminal) {
  return terminal.failure_code
             ? client.report_terminal_failure(attempt_id, fencing_token, *terminal.failure_code,
                                              terminal.message)
             : client.report_terminal_success(attempt_id, fencing_token, terminal.message);
}

}  // namespace

bool terminal_report_due(const TerminalReportState& state, const MessageOutbox& outbox,
                         const UsageState& usage, bool terminal_decided_this_pass, Instant now) {
  // Comes first, so even a result decided in this pass waits for queued messages and usage.
  if (!outbox.empty() || !usage.pending.empty()) return false;
  return terminal_decided_this_pass || !state.failed || !state.last_failure ||
         elapsed_at_least(*state.last_failure, now, kTerminalRetryInterval);
}

StepVerdict report_terminal_result(const ReportTarget& target, TerminalResult& terminal,
                                   TerminalReportState& state) {
  return on_terminal_answer(
      target, terminal, state,
      send_report(target.client, target.attempt_id, target.fencing_token, terminal));
}

std::shared_ptr<BesideRequest> send_terminal_beside(const ReportTarget& target,
                                                    const TerminalResult& terminal,
                                                    MessageOutbox& outbox) {
  return BesideRequest::start(
      [client = beside_client(target, outbox), attempt_id = std::string(target.attempt_id),
       fencing_token = target.fencing_token, terminal] {
        return beside_answer(send_report(*client, attempt_id, fencing_token, terminal));
      },
      outbox.bell, outbox.window);
}

StepVerdict on_terminal_answer(const ReportTarget& target, TerminalResult& terminal,
                               TerminalReportState& state, const control_plane::Done& sent) {
  if (sent) return StepVerdict::completed();

  const control_plane::CallFailure& failure = sent.error();
  // Tested before the kRejected case, which would otherwise release the attempt when such a
  // refusal carries that kind.
  if (terminal.success && delivery_incomplete(failure)) {
    terminal = TerminalResult::failed(std::string(kArtifactDeliveryIncompleteMessage),
                                      kArtifactDeliveryIncomplete);
    // With no failure time the next check is due at once, without the retry interval.
    state.last_failure.reset();
    return StepVerdict::go_on();
  }
  if (failure.kind == control_plane::CallFailureKind::kRejected) {
    return StepVerdict::release(std::string(kTerminalRefusedPrefix) + failure.text);
  }
  report_retry(target, codes::kExecutionTerminalReportRetry,
               std::string(kTerminalRetryPrefix) + failure.text);
  state.failed = true;
  // Taken after the reply, so a slow call does not use up the waiting time.
  state.last_failure = target.now();
  return StepVerdict::go_on();
}

}  // namespace dravon::execution_loop
