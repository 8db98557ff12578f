#include "execution/terminal_report.hpp"

#include "execution/run_failure.hpp"

namespace dravon::execution_loop {
namespace {

bool delivery_incomplete(const control_plane::CallFailure& failure) {
  return failure.status &&
         (*failure.status == 400 || *failure.status == 409 || *failure.status == 422) &&
         failure.code == kArtifactDeliveryIncomplete;
}

}  // namespace

bool terminal_report_due(const TerminalReportState& state, const MessageOutbox& outbox,
                         const UsageState& usage, bool terminal_decided_this_pass, Instant now) {
  if (!outbox.empty() || !usage.pending.empty()) return false;
  return terminal_decided_this_pass || !state.failed || !state.last_failure ||
         elapsed_at_least(*state.last_failure, now, kTerminalRetryInterval);
}

StepVerdict report_terminal_result(const ReportTarget& target, TerminalResult& terminal,
                                   TerminalReportState& state) {
  const auto sent =
      terminal.failure_code
          ? target.client.report_terminal_failure(target.attempt_id, target.fencing_token,
                                                  *terminal.failure_code, terminal.message)
          : target.client.report_terminal_success(target.attempt_id, target.fencing_token,
                                                  terminal.message);
  if (sent) return StepVerdict::completed();

  const control_plane::CallFailure& failure = sent.error();
  if (terminal.success && delivery_incomplete(failure)) {
    terminal = TerminalResult::failed(std::string(kArtifactDeliveryIncompleteMessage),
                                      kArtifactDeliveryIncomplete);
    state.last_failure.reset();
    return StepVerdict::go_on();
  }
  if (failure.kind == control_plane::CallFailureKind::kRejected) {
    return StepVerdict::release(std::string(kTerminalRefusedPrefix) + failure.text);
  }
  report_retry(target, codes::kExecutionTerminalReportRetry,
               std::string(kTerminalRetryPrefix) + failure.text);
  state.failed = true;
  state.last_failure = target.now();
  return StepVerdict::go_on();
}

}  // namespace dravon::execution_loop
