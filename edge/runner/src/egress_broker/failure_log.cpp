/*
 * Turns broker failures into single log lines and delivers them to one process-wide sink, or to
 * standard error when none is installed. A failure with a record of its own is written at once,
 * while refusals of unproven connections go into the tally of the broker state, and a summary is
 * written only when the tally hands back counts. Every line leaves through `emit_log_line`. What
 * the tally still holds is written when the state is destroyed.
 */
#include "egress_broker/failure_log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/log_time.hpp"

namespace dravon::egress_broker {

namespace {

// Never destroyed: detached connection threads may still log while the process exits.
std::atomic<const LogSink*> g_sink{nullptr};

// Allocated and never freed, like the sink, so that threads still logging during process exit find
// a live mutex.
std::mutex& stderr_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Cuts off the fraction: 1,999,999 ns gives 1.
std::int64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

void install_model_egress_log_sink(LogSink sink) {
  auto* fresh = new LogSink(std::move(sink));
  const LogSink* expected = nullptr;
  // The release half publishes the finished sink to the acquiring load in `emit_log_line`. A sink
  // that loses the exchange was never visible to another thread, so it can be deleted here.
  if (!g_sink.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void emit_log_line(const std::string& line) {
  // No lock is taken on this path, so the sink must do its own synchronisation.
  if (const LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    (*sink)(line);
    return;
  }
  // Joined before the lock is taken, so the copying does not hold up other threads.
  const std::string text = line + "\n";
  std::lock_guard lock(stderr_mutex());
  // Nothing sensible remains to be done when standard error cannot be written.
  (void)write_all(STDERR_FILENO, text);
}

std::string failure_record(const BrokerState& state, std::string_view request_kind,
                           const EgressFailure& failure, std::chrono::nanoseconds elapsed,
                           const FailureContext& context) {
  const auto& a = state.upstream.authorization;
  json::Json record = {
      {"attemptId", a.task_id},
      {"cause", failure.cause},
      {"code", failure.code},
      {"component", "dravon-model-egress"},
      {"elapsedMs", whole_milliseconds(elapsed)},
      {"event", "model_egress_failure"},
      {"httpStatus", failure.http_status},
      {"level", "WARN"},
      {"model", a.model},
      {"provider", a.model_provider},
      {"requestKind", request_kind},
      {"source", failure.source},
      {"stage", failure.stage},
      {"timestamp", log_time::beijing_timestamp()},
  };
  // Optional members are left out when absent, never written as null.
  if (context.receipt) record["providerReceiptId"] = *context.receipt;
  if (context.response_content_type) record["responseContentType"] = *context.response_content_type;
  if (context.upstream_status) record["upstreamHttpStatus"] = *context.upstream_status;
  return json::dump_log_line(record);
}

void log_model_egress_failure(const BrokerState& state, std::string_view request_kind,
                              const EgressFailure& failure, std::chrono::nanoseconds elapsed,
                              const FailureContext& context) {
  emit_log_line(failure_record(state, request_kind, failure, elapsed, context));
}

std::string refusal_summary_record(const BrokerState& state, const RefusalCounts& counts) {
  const auto& a = state.upstream.authorization;
  // Made an object explicitly, because a default value is null and would be written as such if no
  // cause had been counted. Three host mismatches give {"host_mismatch":3}.
  json::Json causes = json::Json::object();
  for (const auto& [cause, count] : counts.causes) causes[std::string(cause)] = count;
  const json::Json record = {
      {"attemptId", a.task_id},
      {"causes", std::move(causes)},
      {"code", std::string(kBrokerRejected)},
      {"component", "dravon-model-egress"},
      {"count", counts.total},
      {"event", "model_egress_refusals"},
      {"level", "WARN"},
      {"model", a.model},
      {"provider", a.model_provider},
      {"timestamp", log_time::beijing_timestamp()},
  };
  return json::dump_log_line(record);
}

// Most of the work is silent: a line is written only when `add` returns counts, otherwise the
// refusal just stays in the tally.
void count_unproven_refusal(BrokerState& state, std::string_view cause) {
  if (auto counts = state.unproven_refusals.add(cause, RefusalTally::Clock::now())) {
    emit_log_line(refusal_summary_record(state, *counts));
  }
}

// Needs no new refusal to trigger it, so the last counts of a burst need not wait for the next
// refused peer. Nothing here schedules it; the caller must call it from time to time.
void write_due_refusals(BrokerState& state) {
  if (auto counts = state.unproven_refusals.due(RefusalTally::Clock::now())) {
    emit_log_line(refusal_summary_record(state, *counts));
  }
}

// Writes the remaining counts without regard to the period. The members are still alive in the
// destructor's body, so the record can use the authorization data.
BrokerState::~BrokerState() {
  try {
    if (auto counts = unproven_refusals.rest()) {
      emit_log_line(refusal_summary_record(*this, *counts));
    }
  } catch (...) {
    // A record that cannot be built is not written; nothing may leave a destructor.
  }
}

// Plain key=value text, unlike the JSON records; values are appended as given, without quoting.
void log_stream_end(const BrokerState& state, std::string_view request_kind,
                    std::chrono::nanoseconds elapsed, std::uint64_t received_bytes,
                    std::string_view cause) {
  std::string line = "model_egress_stream_end task_id=";
  line.append(state.upstream.authorization.task_id);
  line.append(" request_kind=").append(request_kind);
  line.append(" stage=receive_body elapsed_ms=")
      .append(std::to_string(whole_milliseconds(elapsed)));
  line.append(" received_bytes=").append(std::to_string(received_bytes));
  line.append(" cause=").append(cause);
  emit_log_line(line);
}

}  // namespace dravon::egress_broker
