#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "egress_broker/broker_state.hpp"
#include "egress_broker/stable_error.hpp"

// One machine-readable line per broker failure, to the process's sink or to standard error.
namespace dravon::egress_broker {

using LogSink = std::function<void(const std::string&)>;

// The first installation in a process wins; later calls change nothing. The sink is called
// from many threads at once and lives until the process ends.
void install_model_egress_log_sink(LogSink sink);

// Hands one line (no line feed) to the sink, or writes it and a line feed to standard error
// in one write under one lock.
void emit_log_line(const std::string& line);

struct FailureContext {
  std::optional<std::string> receipt;
  std::optional<std::uint16_t> upstream_status;
  std::optional<std::string> response_content_type;
};

// The record: compact JSON with sorted members.
[[nodiscard]] std::string failure_record(const BrokerState& state, std::string_view request_kind,
                                         const EgressFailure& failure,
                                         std::chrono::nanoseconds elapsed,
                                         const FailureContext& context = {});

void log_model_egress_failure(const BrokerState& state, std::string_view request_kind,
                              const EgressFailure& failure, std::chrono::nanoseconds elapsed,
                              const FailureContext& context = {});

// The summary of refusals of connections that never proved themselves: compact JSON with sorted
// members, the count since the previous summary and the count of each cause.
[[nodiscard]] std::string refusal_summary_record(const BrokerState& state,
                                                 const RefusalCounts& counts);

// Counts one refusal of a connection that never proved itself, and writes the summary when one is
// due.
void count_unproven_refusal(BrokerState& state, std::string_view cause);

// Writes the summary once a period has passed since the last one, when anything was counted.
void write_due_refusals(BrokerState& state);

// "model_egress_stream_end task_id=… request_kind=… stage=receive_body elapsed_ms=…
// received_bytes=… cause=…"
void log_stream_end(const BrokerState& state, std::string_view request_kind,
                    std::chrono::nanoseconds elapsed, std::uint64_t received_bytes,
                    std::string_view cause);

}  // namespace dravon::egress_broker
