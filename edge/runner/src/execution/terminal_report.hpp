#pragma once

// The attempt's terminal report: sent once everything queued before it has gone out, and sent
// again until the platform accepts or refuses it.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "execution/attempt_reports.hpp"
#include "execution/message_batches.hpp"
#include "execution/usage_reports.hpp"

namespace dravon::execution_loop {

// A failed report is sent again no sooner than this.
inline constexpr std::chrono::seconds kTerminalRetryInterval{1};

inline constexpr std::string_view kArtifactDeliveryIncomplete = "TASK_ARTIFACT_DELIVERY_INCOMPLETE";
inline constexpr std::string_view kArtifactDeliveryIncompleteMessage =
    "文件交付在最终核验时未通过，已有成果保留，可继续执行重新核对。";
inline constexpr std::string_view kTerminalRefusedPrefix = "控制面拒绝执行终态，已停止本地收敛：";
inline constexpr std::string_view kTerminalRetryPrefix = "终态上报失败，将保留原终态意图重试：";

struct TerminalReportState {
  // Set by the first failed report; from then on the pump stops asking whether the execution is
  // still wanted.
  bool failed = false;
  std::optional<Instant> last_failure;
};

// Whether a decided terminal result is reported now: nothing is queued, in flight or pending,
// and the result was decided in this pass, or no report failed yet, or the last failure is at
// least a second old.
[[nodiscard]] bool terminal_report_due(const TerminalReportState& state,
                                       const MessageOutbox& outbox, const UsageState& usage,
                                       bool terminal_decided_this_pass, Instant now);

// One report of the terminal result. Accepted: kCompleted. A success refused for incomplete
// delivery becomes that failure (reported in a later pass); any other final refusal releases
// the attempt; the rest is retried.
[[nodiscard]] StepVerdict report_terminal_result(const ReportTarget& target,
                                                 TerminalResult& terminal,
                                                 TerminalReportState& state);

// The same report sent beside the caller, over the outbox's client, window and bell (see
// BesideRequest): the caller goes on, and sees a stop or a lost lease while the platform holds
// it. Nothing when no thread could be started.
[[nodiscard]] std::shared_ptr<BesideRequest> send_terminal_beside(const ReportTarget& target,
                                                                  const TerminalResult& terminal,
                                                                  MessageOutbox& outbox);

// What the answer of a report makes of it, as report_terminal_result says.
[[nodiscard]] StepVerdict on_terminal_answer(const ReportTarget& target, TerminalResult& terminal,
                                             TerminalReportState& state,
                                             const control_plane::Done& sent);

}  // namespace dravon::execution_loop
