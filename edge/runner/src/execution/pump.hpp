#pragma once

// The event pump: drives one running agent, pass by pass on the claim thread, from the STARTED
// event to the attempt's end. A pass checks the lease, reads the agent's events, dispatches them,
// reports one usage fact and one message batch, reports the terminal result once nothing is
// left to send, and now and then asks whether the platform still wants the execution. Every
// timer is a decision on instants of one clock, so a test can run the windows without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/client.hpp"
#include "execution/attempt_reports.hpp"
#include "execution/driver.hpp"
#include "execution/guardrail_authorization.hpp"
#include "execution/interaction.hpp"
#include "execution/lease_keepalive.hpp"
#include "execution/message_batches.hpp"
#include "execution/messages.hpp"
#include "execution/run_failure.hpp"
#include "execution/terminal_report.hpp"
#include "execution/usage_reports.hpp"
#include "execution/usage_spool.hpp"
#include "lease/claim.hpp"
#include "providers/requests.hpp"
#include "providers/shared_adapter.hpp"

namespace dravon::execution_loop {

namespace codes {
inline constexpr std::string_view kApprovalUnsupported = "APPROVAL_UNSUPPORTED";
inline constexpr std::string_view kTaskBlocked = "TASK_BLOCKED";
}  // namespace codes

// Reasons with which the pump gives the lease back.
inline constexpr std::string_view kEntryRenewalRefused = "进入事件泵前续约被服务端拒绝：";
inline constexpr std::string_view kEntryRenewalWindowPassed = "进入事件泵前续约超过安全窗口：";
inline constexpr std::string_view kStoppingPump = "daemon 正在关闭，Provider 进程树已终止";
inline constexpr std::string_view kStoppingUndelivered =
    "daemon 正在关闭，已决定的终态未能在关闭宽限内送达，已释放执行";
inline constexpr std::string_view kExecutionNoLongerActive = "服务端已取消、终结或接管执行";
inline constexpr std::string_view kCancelObservationRetry = "取消观察暂时失败，将在下一轮重试：";
inline constexpr std::string_view kStoppingPinning = "daemon 正在关闭，已停止绑定提供商会话";
inline constexpr std::string_view kPinningWindowPassed = "会话绑定重试超过安全窗口：";
inline constexpr std::string_view kPinningFailed = "提供商会话绑定失败：";
// The start of the worker's log line when a running run begins to be given back, followed by
// "<attempt>：<reason>": the moment its last messages' window starts.
inline constexpr std::string_view kGivingBack = "正在交还执行 ";

inline constexpr std::chrono::seconds kEntryRenewalWindow{20};
inline constexpr std::chrono::milliseconds kEntryRenewalSpacing{1000};
inline constexpr std::chrono::seconds kPinningWindow{25};
inline constexpr std::chrono::milliseconds kPinningSpacing{2000};
inline constexpr std::chrono::seconds kStatusCheckInterval{5};
inline constexpr std::chrono::milliseconds kPassSleep{150};
// How long a stopping runner keeps delivering a result the turn has already decided, counted from
// the moment the stop is first seen (by a report of the run that is out, or by a pass); every
// report of the run, those out included, ends with it. The worker waits longer for its
// executions, so that a release after this window still goes out.
inline constexpr std::chrono::seconds kStopDeliveryWindow{7};

// Knobs that tests turn; the runner uses the defaults.
struct PumpSettings {
  // The clock of every timer and wait; the steady clock with real sleeps when null.
  GuardrailClock* clock = nullptr;
  // Retry lines; standard error when empty.
  DiagnosticSink lines;
  // The most bytes of waiting messages kept in memory before they go to the run's spill.
  std::size_t messages_held_in_memory = kMessagesHeldInMemory;
};

// What one pump borrows. The running agent stays the caller's; the pump may cancel it.
struct PumpInputs {
  const control_plane::ControlPlaneClient& client;
  const control_plane::ClaimedLease& claim;
  const providers::adapter::ProviderAdapter& adapter;
  std::unique_ptr<providers::adapter::RunningProvider>& run;
  // Handed unchanged to resumes.
  providers::adapter::ProviderConfig config;
  providers::adapter::Detection detection;
  sandbox::PreparedWorkspace workspace;
  // Whole seconds since 1970.
  std::uint64_t deadline = 0;
  bool claim_has_deadline = false;
  std::string provider;
  std::string model;
  std::string protocol_version;
  std::string working_directory;
  const std::atomic<bool>& stop;
  const usage_spool::UsageSpool& spool;
  const LeaseKeepaliveState& keepalive;
  // The worker's log; nothing when empty.
  std::function<void(std::string_view)> note;
};

// Everything a pump keeps between passes; created at entry, dropped when it returns.
struct PumpState {
  Instant started{};
  MessageOutbox outbox;
  TurnText turn;
  UsageState usage;
  std::optional<TerminalResult> terminal;
  bool terminal_decided_this_pass = false;
  TerminalReportState terminal_report;
  // The terminal report while it runs beside the pump.
  std::shared_ptr<BesideRequest> terminal_sending;
  std::optional<std::string> run_session_id;
  std::optional<providers::adapter::DeclaredOutcome> declared_outcome;
  Instant status_checked{};
  // The status check while it runs beside the pump.
  std::shared_ptr<BesideRequest> status_checking;
  InteractionState interaction;
  // The terminal result was forced by the stop itself, not decided by the turn.
  bool terminal_from_stop = false;
  // When a pass first saw the runner stopping with a decided result still to deliver.
  std::optional<Instant> stop_seen;

  [[nodiscard]] static PumpState entering(Instant now, std::string_view model,
                                          std::optional<std::string> session_id);
};

// A retried call inside a window that opened at `first`: the wait before the next try (the
// spacing, or what is left of the window when that is shorter), or none once the window has
// passed.
[[nodiscard]] std::optional<std::chrono::milliseconds> retry_wait_in_window(
    Instant first, Instant now, std::chrono::seconds window, std::chrono::milliseconds spacing);

// Whether the pass asks if the execution is still wanted: every 5 s, never while the terminal
// report or an earlier check is out, and never again once a terminal report has failed.
[[nodiscard]] bool status_check_due(const PumpState& state, Instant now);

using PumpResult = std::expected<ExecutionOutcome, RunFailure>;

// Drives the agent to the attempt's end: a completed terminal report, a release, a persisted
// wait, or a failure for the driver to settle.
[[nodiscard]] PumpResult pump(PumpInputs& inputs, const PumpSettings& settings = {});

}  // namespace dravon::execution_loop
