#pragma once

// What the pump's reporting steps share: the attempt they report for, the terminal result they
// may set, and the answer they give the pump. The steps never touch the agent themselves; a
// verdict tells the pump whether to cancel it or to end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/client.hpp"
#include "execution/lease_keepalive.hpp"

namespace dravon::execution_loop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// How an attempt's turn ended, as the platform is to record it. The code is absent exactly when
// the result is a success.
struct TerminalResult {
  std::string message;
  bool success = false;
  std::optional<std::string> failure_code;

  [[nodiscard]] static TerminalResult succeeded(std::string message);
  [[nodiscard]] static TerminalResult failed(std::string message, std::string_view code);
  friend bool operator==(const TerminalResult&, const TerminalResult&) = default;
};

// The attempt a step reports for, and where its one-line diagnostics go (standard error when
// `lines` is empty).
struct ReportTarget {
  const control_plane::ControlPlaneClient& client;
  std::string_view attempt_id;
  std::uint64_t fencing_token = 0;
  // The claim's provider kind text.
  std::string_view provider;
  DiagnosticSink lines;
  // The clock of the caller's timers: the instants a step records after its request come from
  // it, so they compare with the instants the caller passes in. The steady clock when empty.
  std::function<Instant()> clock = {};

  [[nodiscard]] Instant now() const { return clock ? clock() : Clock::now(); }
};

// What the pump does after a step that called the control plane.
struct StepVerdict {
  enum class Action : std::uint8_t {
    kContinue,        // go on: sent, accepted, to be retried, or not due
    kCancelProvider,  // cancel the agent and go on; the step has set the terminal result
    kRelease,         // cancel the agent and end the attempt as released, with `reason`
    kCompleted,       // the terminal report was accepted: the attempt is completed
  };
  Action action = Action::kContinue;
  std::string reason;

  [[nodiscard]] static StepVerdict go_on() { return {}; }
  [[nodiscard]] static StepVerdict cancel_provider() { return {Action::kCancelProvider, {}}; }
  [[nodiscard]] static StepVerdict release(std::string reason) {
    return {Action::kRelease, std::move(reason)};
  }
  [[nodiscard]] static StepVerdict completed() { return {Action::kCompleted, {}}; }
  friend bool operator==(const StepVerdict&, const StepVerdict&) = default;
};

// Writes one line to the sink, or with a line feed to standard error when the sink is empty.
void write_diagnostic_line(const DiagnosticSink& lines, std::string_view line);
// A retry diagnostic of the target's attempt.
void report_retry(const ReportTarget& target, std::string_view code, std::string_view message);

// Whether at least `span` has passed since `since`.
[[nodiscard]] inline bool elapsed_at_least(Instant since, Instant now, Clock::duration span) {
  return now - since >= span;
}

}  // namespace dravon::execution_loop
