/*
 * Records token usage as numbered facts and sends them to the platform oldest first. record_usage
 * writes a fact to the spool before queueing it in UsageState; report_pending_usage sends the
 * front one, directly or on another thread, and an accepted report removes it from spool and
 * queue. One request is out at a time, so its answer belongs to the front of the queue. A fact's
 * hold is kept until the report is accepted.
 */
#include "execution/usage_reports.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/log_time.hpp"
#include "base/utf8.hpp"
#include "execution/messages.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::saturating_add;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t whole_millis(Clock::duration elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A zero or negative span gives 0; cast to unsigned, a negative one would become a huge number.
  // Parts of a millisecond are dropped, so 1.9 ms counts as 1.
  if (millis <= 0) return 0;
  return static_cast<std::uint64_t>(millis);
}

// Whole seconds since 1970; 1 for a clock that reads earlier.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point wall) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// Attempt "a1" with token 7 and sequence 3 gives "a1:7:usage:3". The same id keys the hold, the
// spool file's removal and each resend.
std::string event_id(std::string_view attempt_id, std::uint64_t fencing_token,
                     std::uint64_t sequence) {
  return std::string(attempt_id) + ":" + std::to_string(fencing_token) +
         ":usage:" + std::to_string(sequence);
}

}  // namespace

UsageState UsageState::starting_at(std::string_view run_model, Instant start) {
  UsageState state;
  state.model = initial_usage_model(run_model);
  // The first fact measures its elapsed time from here.
  state.last_fact = start;
  return state;
}

std::string initial_usage_model(std::string_view model) { return clip(model, kUsageModelLimit); }

void observe_usage_model(UsageState& state, std::string_view model) {
  // Applies to facts recorded from now on; those already queued keep the model they were built
  // with.
  state.model = clip(model, kUsageModelLimit);
}

// For Codex the cached tokens are taken out of the input count, so they are not reported twice:
// input 1000 with 600 read and 100 written gives 300. Input 500 with 700 cached gives 0 rather
// than wrapping. Case, hyphens and underscores in the provider name are ignored; other providers'
// input passes through unchanged.
std::uint64_t exclusive_input_tokens(std::string_view provider, std::uint64_t input,
                                     std::uint64_t cache_read, std::uint64_t cache_write) {
  std::string name = utf8::ascii_lower(provider);
  std::erase_if(name, [](char c) { return c == '-' || c == '_'; });
  if (name != "codex") return input;
  const std::uint64_t cached = saturating_add(cache_read, cache_write);
  return input > cached ? input - cached : 0;
}

std::expected<void, RunFailure> record_usage(UsageState& state,
                                             const usage_spool::UsageSpool& spool,
                                             const ReportTarget& target,
                                             const providers::adapter::Usage& usage, Instant now,
                                             std::chrono::system_clock::time_point wall) {
  // Comes before the test for zero tokens, so an event that carries only a model still changes it.
  if (usage.model) observe_usage_model(state, *usage.model);
  const std::uint64_t input = exclusive_input_tokens(
      target.provider, usage.input_tokens, usage.cache_read_tokens, usage.cache_write_tokens);
  // Returns without moving last_fact, so the time until this event is counted in the next real
  // fact.
  if (input == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0 &&
      usage.cache_write_tokens == 0) {
    return {};
  }
  // Each fact covers the time since the previous one: facts at 2 s and 5 s after the start report
  // 2000 and 3000.
  const std::uint64_t elapsed = whole_millis(now - state.last_fact);
  state.last_fact = now;
  control_plane::UsageReport report{
      .provider_event_id = event_id(target.attempt_id, target.fencing_token, state.sequence),
      .mode = state.model,
      .input_tokens = input,
      .output_tokens = usage.output_tokens,
      .cache_read_tokens = usage.cache_read_tokens,
      .cache_write_tokens = usage.cache_write_tokens,
      .elapsed_millis = elapsed,
      .observed_at_epoch_seconds = epoch_seconds(wall),
  };
  // Held before the file exists, so no replay of this process ever sees it unheld.
  usage_spool::FactHold hold = spool.hold(report.provider_event_id);
  if (auto persisted =
          spool.persist(target.attempt_id, target.fencing_token, target.provider, report);
      !persisted) {
    // A fact that could not be written is not queued, and the sequence does not advance.
    return std::unexpected(RunFailure::create(codes::kRuntimePreparationFailed, persisted.error()));
  }
  // Stored before the report is moved into the queue, because the key is still read from the
  // report here.
  state.held.insert_or_assign(report.provider_event_id, std::move(hold));
  state.pending.push_back(std::move(report));
  if (state.sequence != kMax) ++state.sequence;
  return {};
}

std::string usage_unpriced_line() {
  json::Json line = json::Json::object();
  line["code"] = "EXECUTION_USAGE_UNPRICED";
  line["component"] = "dravon-runner";
  line["level"] = "WARN";
  line["message"] = "执行用量暂未定价；新版控制面会保留原始 Token，任务继续执行";
  line["timestamp"] = log_time::beijing_timestamp();
  return json::dump_log_line(line);
}

// An unpriced fact leaves the queue like any other, since the platform has accepted it; it only
// adds a warning line.
void acknowledge_usage(std::deque<control_plane::UsageReport>& pending, bool unpriced,
                       const DiagnosticSink& lines) {
  if (pending.empty()) return;
  pending.pop_front();
  if (!unpriced) return;
  write_diagnostic_line(lines, usage_unpriced_line());
}

bool usage_report_due(const UsageState& state, Instant now) {
  // Without a retry time the front fact may go at once, which is the case after an accepted
  // report.
  return !state.pending.empty() && (!state.retry_at || now >= *state.retry_at);
}

namespace {

// What the answer to the report of the oldest fact makes of it.
StepVerdict on_usage_answer(const ReportTarget& target, UsageState& state,
                            const usage_spool::UsageSpool& spool, const BesideAnswer& sent) {
  if (sent) {
    const std::string event_id = state.pending.front().provider_event_id;
    state.retry_at.reset();
    if (auto cleaned = spool.acknowledge(event_id); !cleaned) {
      // A failed removal is reported but does not stop the rest: the platform has the fact, so it
      // still leaves the queue.
      report_retry(target, codes::kExecutionUsageSpoolCleanup, cleaned.error());
    }
    // Only after the file is gone: a replay that then takes the fact finds nothing to send.
    state.held.erase(event_id);
    acknowledge_usage(state.pending, *sent, target.lines);
    return StepVerdict::go_on();
  }
  if (sent.error().kind == control_plane::CallFailureKind::kRejected) {
    // The refused fact stays queued and in the spool; only the release is returned.
    return StepVerdict::release(std::string(kUsageRefusedPrefix) + sent.error().text);
  }
  report_retry(target, codes::kExecutionUsageReportRetry,
               std::string(kUsageRetryPrefix) + sent.error().text);
  // Sent again, unchanged, once a second has passed since this answer.
  state.retry_at = target.now() + kUsageRetryInterval;
  return StepVerdict::go_on();
}

}  // namespace

StepVerdict report_pending_usage(const ReportTarget& target, UsageState& state,
                                 const usage_spool::UsageSpool& spool, Instant now,
                                 MessageOutbox* beside) {
  if (state.sending) {
    // Polls without waiting, so the pump is not held up while a report is in flight. No second
    // report starts until this one is answered.
    auto answer = state.sending->take(std::chrono::nanoseconds::zero());
    if (!answer) return StepVerdict::go_on();
    if (beside != nullptr) retire_request(*beside, std::move(state.sending));
    // Cleared before the answer is handled, so the next call can send again instead of polling a
    // finished request.
    state.sending.reset();
    return on_usage_answer(target, state, spool, *answer);
  }
  if (!usage_report_due(state, now)) return StepVerdict::go_on();
  if (beside != nullptr) {
    // The thread reads its own copy of the fact.
    state.sending = BesideRequest::start(
        [client = beside_client(target, *beside), attempt_id = std::string(target.attempt_id),
         fencing_token = target.fencing_token, provider = std::string(target.provider),
         report = state.pending.front()] {
          return client->report_usage(attempt_id, fencing_token, provider, report);
        },
        beside->bell, beside->window);
    // When no thread could be started, control falls through to the direct call below, which
    // blocks until the reply.
    if (state.sending) return StepVerdict::go_on();
  }
  const control_plane::UsageReport& report = state.pending.front();
  return on_usage_answer(
      target, state, spool,
      target.client.report_usage(target.attempt_id, target.fencing_token, target.provider, report));
}

}  // namespace dravon::execution_loop
