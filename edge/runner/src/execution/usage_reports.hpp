#pragma once

// Token usage of a running agent: each fact is written to the durable usage spool before it is
// reported, and reported one at a time, oldest first, under a stable event id so that a retry
// never counts twice.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/records.hpp"
#include "execution/attempt_reports.hpp"
#include "execution/message_batches.hpp"
#include "execution/run_failure.hpp"
#include "execution/usage_spool.hpp"
#include "providers/events.hpp"

namespace dravon::execution_loop {

// The longest model name a fact carries, before the ellipsis.
inline constexpr std::size_t kUsageModelLimit = 199;
// A failed report is sent again no sooner than this.
inline constexpr std::chrono::seconds kUsageRetryInterval{1};

inline constexpr std::string_view kUsageRefusedPrefix = "控制面拒绝执行用量，已停止 Provider：";
inline constexpr std::string_view kUsageRetryPrefix = "用量上报失败，将以同一事件标识重试：";

struct UsageState {
  std::string model;
  // The number of the next fact's event id.
  std::uint64_t sequence = 1;
  Instant last_fact{};
  // Facts already in the spool and not yet accepted, oldest first.
  std::deque<control_plane::UsageReport> pending;
  // This attempt's hold on each fact it persisted and the platform has not yet accepted, by
  // event id; dropped with the state, when the facts become the idle replay's.
  std::map<std::string, usage_spool::FactHold> held;
  // After a failed report: when the same fact may be sent again.
  std::optional<Instant> retry_at;
  // The report of the oldest fact while it runs beside the pump; nothing else is sent meanwhile.
  std::shared_ptr<BesideRequest> sending;

  [[nodiscard]] static UsageState starting_at(std::string_view run_model, Instant start);
};

[[nodiscard]] std::string initial_usage_model(std::string_view model);
// A model named by the agent replaces the usage model.
void observe_usage_model(UsageState& state, std::string_view model);

// Input tokens net of cached ones for the one agent that counts cached tokens as input.
[[nodiscard]] std::uint64_t exclusive_input_tokens(std::string_view provider, std::uint64_t input,
                                                   std::uint64_t cache_read,
                                                   std::uint64_t cache_write);

// Turns a usage event into a fact, persists it and queues it; a usage of nothing is dropped.
// A fact that cannot be persisted fails the attempt (the agent is to be cancelled).
[[nodiscard]] std::expected<void, RunFailure> record_usage(
    UsageState& state, const usage_spool::UsageSpool& spool, const ReportTarget& target,
    const providers::adapter::Usage& usage, Instant now,
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());

// Drops the oldest pending fact once the platform took it; a fact taken without a price is
// noted with one warning line.
void acknowledge_usage(std::deque<control_plane::UsageReport>& pending, bool unpriced,
                       const DiagnosticSink& lines = {});
[[nodiscard]] std::string usage_unpriced_line();

// Whether the usage step sends a report now.
[[nodiscard]] bool usage_report_due(const UsageState& state, Instant now);

// The usage step of one pass: reports the oldest pending fact when due. A final refusal
// releases the attempt; any other failure is retried a second later with the same event id.
// Given an outbox, the report goes beside the caller over its client, window and bell (see
// BesideRequest), and a later step takes its answer, without waiting for it; a platform holding
// it never keeps the caller from seeing a stop. Without one, or when no thread can be started,
// the step waits for the answer.
[[nodiscard]] StepVerdict report_pending_usage(const ReportTarget& target, UsageState& state,
                                               const usage_spool::UsageSpool& spool, Instant now,
                                               MessageOutbox* beside = nullptr);

}  // namespace dravon::execution_loop
