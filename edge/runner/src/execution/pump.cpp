#include "execution/pump.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/text_forms.hpp"
#include "execution/action_classification.hpp"
#include "execution/provider_failure.hpp"

namespace dravon::execution_loop {

namespace {

using control_plane::CallFailure;
using providers::adapter::Approval;
using providers::adapter::Completed;
using providers::adapter::Failed;
using providers::adapter::Model;
using providers::adapter::Output;
using providers::adapter::Plan;
using providers::adapter::ProgressSummary;
using providers::adapter::ProviderEvent;
using providers::adapter::Started;
using providers::adapter::TaskOutcome;
using providers::adapter::Thinking;
using providers::adapter::ToolCall;
using providers::adapter::ToolGuardrailCheck;
using providers::adapter::ToolResult;
using providers::adapter::Usage;

// Ends the pump, or nothing when it goes on.
using Ending = std::optional<PumpResult>;

// How long a run given back before its turn's end keeps sending the messages that wait.
constexpr std::chrono::seconds kLastMessagesWindow{3};

// The client of the run's reports: they end with the window, which a stop starts (its delivery
// window, counted from the moment a report out or a pass first saw the stop).
std::shared_ptr<const control_plane::ControlPlaneClient> run_client(
    const PumpInputs& inputs, const std::shared_ptr<control_plane::RequestWindow>& window) {
  window->follow(inputs.stop, kStopDeliveryWindow);
  return inputs.client.standalone(window);
}

// One pump's borrowed inputs and its state, with the small acts every step shares.
class Pump {
 public:
  Pump(PumpInputs& inputs, const PumpSettings& settings)
      : in_(inputs),
        clock_(settings.clock != nullptr ? *settings.clock : steady_guardrail_clock()),
        real_time_(settings.clock == nullptr),
        messages_held_in_memory_(settings.messages_held_in_memory),
        run_client_(run_client(inputs, window_)),
        until_stopped_(inputs.client.until_stopped(inputs.stop)),
        target_{*run_client_,    inputs.claim.attempt_id, inputs.claim.fencing_token,
                inputs.provider, settings.lines,          [this] { return clock_.now(); }} {}

  PumpResult run();

 private:
  [[nodiscard]] Instant now() { return clock_.now(); }
  void cancel() { (void)in_.adapter.cancel(*in_.run); }
  [[nodiscard]] PumpResult released(std::string reason) {
    cancel();
    return ExecutionOutcome{ExecutionOutcome::Released{in_.claim.attempt_id, std::move(reason)}};
  }
  void set_terminal(TerminalResult result) {
    state_.terminal = std::move(result);
    state_.terminal_decided_this_pass = true;
  }
  [[nodiscard]] std::optional<std::string> lease_lost() const {
    return lease_keepalive_failure(in_.keepalive);
  }
  [[nodiscard]] bool stopping() const { return in_.stop.load(); }
  [[nodiscard]] StepContext interaction() {
    return {in_, state_, clock_, target_, *until_stopped_};
  }

  Ending enter();
  Ending pass();
  std::deque<ProviderEvent> events_of_pass();
  Ending dispatch(ProviderEvent event);
  Ending on_verdict(const StepVerdict& verdict);
  Ending authorize_all(const std::vector<control_plane::RuntimeGuardrailAction>& actions);
  Ending on_guardrail_check(const ToolGuardrailCheck& check);
  void pin_session(const std::string& session_id);
  std::optional<std::string> pinning_failure(const std::string& session_id);
  Ending check_status();
  Ending on_status(const BesideAnswer& active);
  Ending on_stop();
  PumpResult ended_before_the_turn(std::string reason);
  // Ends the agent and its turn's text, and sends what waits.
  void end_turn_short();
  void send_last_messages(Instant until);
  StepVerdict terminal_step();
  // When the stop was first seen, by a report out or by now.
  [[nodiscard]] Instant stop_instant();
  // The run's reports end by `until` at the latest, those out included.
  void end_reports_by(Instant until);
  // Ends what is still out of the run's reports and joins their threads.
  void end_reports();
  void rest();

  PumpInputs& in_;
  GuardrailClock& clock_;
  bool real_time_ = true;
  std::size_t messages_held_in_memory_ = kMessagesHeldInMemory;
  // What ends the run's reports, and the client they go through: messages, usage facts, status
  // checks and the terminal report.
  std::shared_ptr<control_plane::RequestWindow> window_ =
      std::make_shared<control_plane::RequestWindow>();
  std::shared_ptr<const control_plane::ControlPlaneClient> run_client_;
  // The client of calls a stop makes pointless (the entry's renewal, the session's pinning, the
  // guardrail's checks, approvals, requests to a person, the delegation and artifact queries):
  // they end the moment the runner stops, so that the pump sees the stop at once rather than
  // after a held call's time-out.
  std::shared_ptr<const control_plane::ControlPlaneClient> until_stopped_;
  // The pass read the agent's output, so what waits of it is taken by the next pass.
  bool polled_ = false;
  ReportTarget target_;
  PumpState state_;
};

Ending Pump::enter() {
  state_ = PumpState::entering(now(), in_.model, in_.run->session_id);
  state_.outbox.memory_bound = messages_held_in_memory_;
  state_.outbox.window = window_;
  if (!in_.workspace.sandbox_root.empty()) {
    state_.outbox.spill = MessageSpill(
        message_spill_path(in_.workspace.sandbox_root, in_.claim.attempt_id,
                           in_.claim.fencing_token),
        [lines = target_.lines, attempt = in_.claim.attempt_id](std::string_view why) {
          write_diagnostic_line(
              lines, retry_diagnostic_line(attempt, codes::kExecutionMessageSpillStopped, why));
        });
  }
  const Instant first = now();
  while (true) {
    auto renewed =
        until_stopped_->renew_checked(in_.claim.attempt_id, in_.claim.fencing_token, 1, true);
    if (renewed) break;
    if (stopping()) return released(std::string(kStoppingPump));
    const CallFailure& failure = renewed.error();
    if (!failure.temporary()) return released(std::string(kEntryRenewalRefused) + failure.text);
    const auto wait = retry_wait_in_window(first, now(), kEntryRenewalWindow, kEntryRenewalSpacing);
    if (!wait) return released(std::string(kEntryRenewalWindowPassed) + failure.text);
    report_retry(target_, codes::kExecutionRenewRetry, failure.text);
    clock_.sleep_for(*wait);
    if (stopping()) return released(std::string(kStoppingPump));
  }
  state_.status_checked = now();
  if (auto failure = enter_interaction(interaction(), now())) {
    // A query the stop ended tells nothing of the evidence.
    if (stopping()) return released(std::string(kStoppingPump));
    return std::unexpected(std::move(*failure));
  }
  if (stopping()) return released(std::string(kStoppingPump));
  return std::nullopt;
}

std::deque<ProviderEvent> Pump::events_of_pass() {
  if (agent_waits(interaction())) return {};
  if (auto held = interaction_events(interaction(), now())) return std::move(*held);
  polled_ = true;
  auto events = in_.adapter.poll(*in_.run);
  if (events) {
    return {std::make_move_iterator(events->begin()), std::make_move_iterator(events->end())};
  }
  cancel();
  return {poll_failure_event(events.error())};
}

Ending Pump::on_verdict(const StepVerdict& verdict) {
  switch (verdict.action) {
    case StepVerdict::Action::kContinue:
      return std::nullopt;
    case StepVerdict::Action::kCancelProvider:
      cancel();
      state_.terminal_decided_this_pass = true;
      return std::nullopt;
    case StepVerdict::Action::kRelease:
      return released(verdict.reason);
    case StepVerdict::Action::kCompleted:
      return ExecutionOutcome{ExecutionOutcome::Completed{
          in_.claim.attempt_id, state_.terminal->message, state_.terminal->success}};
  }
  return std::nullopt;
}

Ending Pump::authorize_all(const std::vector<control_plane::RuntimeGuardrailAction>& actions) {
  for (const auto& action : actions) {
    if (auto allowed = authorize_runtime(*until_stopped_, in_.claim, action, in_.stop, clock_);
        !allowed) {
      cancel();
      return std::unexpected(std::move(allowed.error()));
    }
  }
  return std::nullopt;
}

Ending Pump::on_guardrail_check(const ToolGuardrailCheck& check) {
  auto verdict =
      tool_guardrail_check_verdict(*until_stopped_, in_.claim, in_.adapter.kind(),
                                   in_.claim.task_brief, check, *in_.run, in_.stop, clock_);
  if (verdict) {
    if (auto answered =
            in_.adapter.respond_approval(*in_.run, check.request_id, "allow_once", true);
        !answered) {
      return std::unexpected(RunFailure::create(codes::kRuntimeGuardrailAuthorizationFailed,
                                                "回传工具授权失败：" + answered.error().text()));
    }
    return std::nullopt;
  }
  RunFailure failure = std::move(verdict.error());
  if (failure.code == codes::kSquadSummaryToolDenied) {
    auto denied =
        in_.adapter.respond_approval_denial(*in_.run, check.request_id, "DENIED", failure.message);
    if (!denied) {
      return std::unexpected(RunFailure::create(codes::kRuntimeGuardrailAuthorizationFailed,
                                                "回传工具拒绝失败：" + denied.error().text()));
    }
    if (*denied) return std::nullopt;
  }
  cancel();
  return std::unexpected(std::move(failure));
}

std::optional<std::string> Pump::pinning_failure(const std::string& session_id) {
  const Instant first = now();
  if (stopping()) return std::string(kStoppingPinning);
  while (true) {
    if (auto lost = lease_lost()) return lost;
    auto pinned =
        until_stopped_->pin_session(in_.claim.attempt_id, in_.claim.fencing_token, in_.provider,
                                    in_.protocol_version, session_id, in_.working_directory);
    if (pinned) {
      if (auto lost = lease_lost()) return lost;
      state_.run_session_id = session_id;
      return std::nullopt;
    }
    // A call the stop ended says nothing of the platform.
    if (stopping()) return std::string(kStoppingPinning);
    const CallFailure& failure = pinned.error();
    if (!failure.temporary()) return failure.text;
    const auto wait = retry_wait_in_window(first, now(), kPinningWindow, kPinningSpacing);
    if (!wait) return std::string(kPinningWindowPassed) + failure.text;
    report_retry(target_, codes::kProviderSessionBindingRetry, failure.text);
    clock_.sleep_for(*wait);
    if (stopping()) return std::string(kStoppingPinning);
  }
}

void Pump::pin_session(const std::string& session_id) {
  if (session_id == in_.claim.attempt_id) return;
  if (auto reason = pinning_failure(session_id)) {
    const std::string message = std::string(kPinningFailed) + *reason;
    push_message(state_.outbox.queued, message_kind::kError, std::nullopt, message);
    cancel();
    set_terminal(TerminalResult::failed(message, codes::kProviderSessionBindingFailed));
    state_.terminal_from_stop = stopping();
  }
}

Ending Pump::dispatch(ProviderEvent event) {
  MessageBatch& batch = state_.outbox.queued;
  TurnText& turn = state_.turn;
  return std::visit(
      [&](auto& e) -> Ending {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Started>) {
          pin_session(e.session_id);
        } else if constexpr (std::is_same_v<E, Model>) {
          observe_usage_model(state_.usage, e.model);
        } else if constexpr (std::is_same_v<E, Output>) {
          on_output(batch, turn, e.joinable());
        } else if constexpr (std::is_same_v<E, Plan>) {
          on_plan(batch, turn, e.text);
        } else if constexpr (std::is_same_v<E, Thinking>) {
          on_thinking(batch, turn, e.joinable());
        } else if constexpr (std::is_same_v<E, ProgressSummary>) {
          on_progress(batch, turn, e.text);
        } else if constexpr (std::is_same_v<E, ToolCall>) {
          observe_tool_name(interaction(), e.tool);
          if (auto ended =
                  authorize_all(runtime_tool_actions(e.tool, e.input, e.paths, *in_.run))) {
            return ended;
          }
          observe_allowed_tool_call(interaction(), e);
          on_tool_call(batch, turn, e.tool, e.input);
        } else if constexpr (std::is_same_v<E, ToolResult>) {
          observe_tool_result(interaction(), e);
          if (auto ended = authorize_all(runtime_result_actions(e.tool, e.output))) return ended;
          on_tool_result(batch, e.tool, e.output);
        } else if constexpr (std::is_same_v<E, ToolGuardrailCheck>) {
          return on_guardrail_check(e);
        } else if constexpr (std::is_same_v<E, Usage>) {
          if (auto recorded = record_usage(state_.usage, in_.spool, target_, e, now()); !recorded) {
            cancel();
            return std::unexpected(std::move(recorded.error()));
          }
        } else if constexpr (std::is_same_v<E, Approval>) {
          return approval_step(interaction(), e);
        } else if constexpr (std::is_same_v<E, TaskOutcome>) {
          state_.declared_outcome = e.outcome;
        } else if constexpr (std::is_same_v<E, Completed> || std::is_same_v<E, Failed>) {
          auto passed = delegation_barrier_step(interaction(), ProviderEvent(e), now());
          if (!passed) return std::nullopt;
          if (const auto* failed = std::get_if<Failed>(&*passed)) {
            set_terminal(failed_event(batch, turn, failed->code, failed->message));
          } else {
            return complete_turn_step(interaction(), now());
          }
        }
        return std::nullopt;
      },
      event);
}

// The status check goes beside the pump, as messages do: a platform holding it never keeps the
// pump from seeing a stop or a lost lease. Its answer is taken by a later pass, if the run is
// still going then.
Ending Pump::check_status() {
  if (state_.status_checking) {
    auto answer = state_.status_checking->take(std::chrono::nanoseconds::zero());
    if (!answer) return std::nullopt;
    retire_request(state_.outbox, std::move(state_.status_checking));
    return on_status(*answer);
  }
  if (!status_check_due(state_, now())) return std::nullopt;
  if (real_time_) {
    state_.status_checking = BesideRequest::start(
        [client = beside_client(target_, state_.outbox), attempt_id = in_.claim.attempt_id,
         fencing_token = in_.claim.fencing_token] {
          return client->execution_active(attempt_id, fencing_token);
        },
        state_.outbox.bell, state_.outbox.window);
    if (state_.status_checking) return std::nullopt;
  }
  return on_status(target_.client.execution_active(in_.claim.attempt_id, in_.claim.fencing_token));
}

Ending Pump::on_status(const BesideAnswer& active) {
  if (active && !*active) return ended_before_the_turn(std::string(kExecutionNoLongerActive));
  if (!active) {
    report_retry(target_, codes::kExecutionCancelObservationRetry,
                 std::string(kCancelObservationRetry) + active.error().text);
  }
  state_.status_checked = now();
  return std::nullopt;
}

// The pause after a pass. A pass takes one channel's worth of output, so that what it holds at
// once stays bounded; while more waits the next pass comes at once, and an agent writing faster
// than a pause's worth is never held for a whole pause.
void Pump::rest() {
  const bool read = std::exchange(polled_, false);
  const bool awaited = state_.outbox.sending || state_.terminal_sending || state_.status_checking ||
                       state_.usage.sending;
  if (!read && real_time_ && awaited && in_.run && in_.run->bell) {
    // The agent is not read (its turn has ended, or it waits), but an answer is awaited.
    in_.run->bell->wait_for(kPassSleep);
  } else if (!read || !in_.run) {
    clock_.sleep_for(kPassSleep);
  } else if (!real_time_) {
    if (!providers::adapter::output_waiting(*in_.run)) clock_.sleep_for(kPassSleep);
  } else {
    providers::adapter::await_output(*in_.run, kPassSleep);
  }
}

Ending Pump::pass() {
  state_.terminal_decided_this_pass = false;
  if (auto lost = lease_lost()) return ended_before_the_turn(*lost);
  if (auto ended = approval_poll_step(interaction(), now())) return ended;
  if (auto ended = human_poll_step(interaction(), now())) return ended;

  // The stop is looked at before the agent is read and between its events, not only after the
  // pass: on a busy machine one pass's worth of them can take seconds, all of them out of the
  // stop's window. A stopping run ends its agent, so what is left of them goes as the output not
  // yet read does.
  if (stopping()) {
    if (auto ended = on_stop()) return ended;
  }
  std::deque<ProviderEvent> events = stopping() ? std::deque<ProviderEvent>{} : events_of_pass();
  while (!events.empty()) {
    if (stopping()) {
      if (auto ended = on_stop()) return ended;
      break;
    }
    ProviderEvent event = std::move(events.front());
    events.pop_front();
    if (auto ended = dispatch(std::move(event))) return ended;
    if (state_.terminal) break;
    // What follows a request left pending waits for its decision.
    if (held_for_pending_approval(interaction(), events)) break;
  }

  // Usage facts go beside the pump too (with a test's clock, they wait for their answers).
  if (auto ended = on_verdict(report_pending_usage(target_, state_.usage, in_.spool, now(),
                                                   real_time_ ? &state_.outbox : nullptr))) {
    return ended;
  }
  const std::optional<std::uint64_t> deadline =
      in_.claim_has_deadline ? std::optional(in_.deadline) : std::nullopt;
  // Messages go out beside the reading of more of the agent, and beside the passes once its turn
  // has ended: a platform slow to take them, or away, never keeps the agent from writing, nor the
  // pump from seeing a stop, a lost lease or a cancel. The answer ends the pause after the pass,
  // as the agent's output does, so that a backlog goes out a request after another.
  const std::shared_ptr<providers::adapter::OutputBell> bell = in_.run ? in_.run->bell : nullptr;
  state_.outbox.bell->point_at([bell] {
    if (bell) bell->ring();
  });
  if (auto ended = on_verdict(flush_messages(
          target_, state_.outbox, state_.terminal, state_.terminal_decided_this_pass, deadline,
          now(), FlushPace{.beside = real_time_, .until = std::nullopt, .turn = &state_.turn}))) {
    return ended;
  }
  if (auto ended = persist_wait_step(interaction(), now())) return ended;
  if (auto ended = on_verdict(terminal_step())) return ended;
  if (auto ended = check_status()) return ended;

  rest();
  if (stopping()) return on_stop();
  return std::nullopt;
}

// The terminal report goes beside the pump, as messages do: a platform holding it never keeps the
// pump from seeing a stop or a lost lease, and the window of a stop ends it.
StepVerdict Pump::terminal_step() {
  TerminalReportState& report = state_.terminal_report;
  if (state_.terminal_sending) {
    auto answer = state_.terminal_sending->take(std::chrono::nanoseconds::zero());
    if (!answer) return StepVerdict::go_on();
    retire_request(state_.outbox, std::move(state_.terminal_sending));
    return on_terminal_answer(target_, *state_.terminal, report, done_of(*answer));
  }
  if (!state_.terminal || !terminal_report_due(report, state_.outbox, state_.usage,
                                               state_.terminal_decided_this_pass, now())) {
    return StepVerdict::go_on();
  }
  // A status check still out may be answered after the platform took the report: its answer is
  // no longer the run's to act on.
  retire_request(state_.outbox, std::move(state_.status_checking));
  if (real_time_) {
    state_.terminal_sending = send_terminal_beside(target_, *state_.terminal, state_.outbox);
    if (state_.terminal_sending) return StepVerdict::go_on();
  }
  return report_terminal_result(target_, *state_.terminal, report);
}

Instant Pump::stop_instant() {
  // The window runs on the steady clock; a test's own clock only decides the pump's timers.
  if (!real_time_) return now();
  (void)window_->look();
  return std::min(window_->flag_seen().value_or(now()), now());
}

void Pump::end_reports_by(Instant until) {
  if (real_time_) window_->end_by(until);
}

void Pump::end_reports() {
  window_->shut();
  state_.outbox.sending.reset();
  state_.terminal_sending.reset();
  state_.status_checking.reset();
  state_.usage.sending.reset();
  state_.outbox.answered.clear();
}

// A stop ends a running agent at once. A result that the turn has already decided is still
// delivered within the stop window: releasing it would lose a finished piece of work.
Ending Pump::on_stop() {
  if (!state_.terminal || state_.terminal_from_stop) {
    return ended_before_the_turn(std::string(kStoppingPump));
  }
  if (!state_.stop_seen) {
    state_.stop_seen = stop_instant();
    // Every report of the run, the one held now included, ends with the window.
    end_reports_by(*state_.stop_seen + kStopDeliveryWindow);
    cancel();  // whatever the agent left running
  }
  if (elapsed_at_least(*state_.stop_seen, now(), kStopDeliveryWindow)) {
    return released(std::string(kStoppingUndelivered));
  }
  return std::nullopt;
}

// A run given back before its turn has ended: what the turn's streams still hold, a credential
// that may still be open or blanks, is masked as a text that ends here would be and sent with
// what waits, as far as the platform takes it, before the release.
PumpResult Pump::ended_before_the_turn(std::string reason) {
  if (in_.note) {
    in_.note(std::string(kGivingBack) + text_forms::shown_text(in_.claim.attempt_id) + "：" +
             reason);
  }
  end_turn_short();
  return released(std::move(reason));
}

void Pump::end_turn_short() {
  // The window counts from the event (a stop: from when it was first seen), not from the agent's
  // end, which a busy machine may delay.
  const Instant until = (stopping() ? stop_instant() : now()) + kLastMessagesWindow;
  end_reports_by(until);
  // What was read is all the turn says. Its text goes out while the agent's tree is ended beside
  // it: on a busy machine that alone can take most of the window.
  end_turn_text(state_.outbox.queued, state_.turn);
  const std::jthread ending([this] { cancel(); });
  send_last_messages(until);
}

// Every batch that waits, each tried until the platform takes or refuses it, within a short
// window: the release must not wait long on a platform that is away or holds its requests. No
// request is given a time-out past the window, and one still out at its end (sent before it,
// perhaps) is ended then, its batch counted as not sent.
void Pump::send_last_messages(Instant until) {
  const std::optional<std::uint64_t> deadline =
      in_.claim_has_deadline ? std::optional(in_.deadline) : std::nullopt;
  std::optional<TerminalResult> terminal = state_.terminal;
  while (!state_.outbox.empty() && now() < until) {
    const StepVerdict verdict = flush_messages(target_, state_.outbox, terminal, true, deadline,
                                               now(), FlushPace{.beside = false, .until = until});
    if (verdict.action != StepVerdict::Action::kContinue) return;
    if (state_.outbox.in_flight && !state_.outbox.resend_at_once && now() < until) {
      clock_.sleep_for(
          std::min(kPassSleep, std::chrono::ceil<std::chrono::milliseconds>(until - now())));
    }
  }
}

PumpResult Pump::run() {
  if (auto ended = enter()) return std::move(*ended);
  while (true) {
    if (auto ended = pass()) {
      // A failure (a refused action, a report that cannot be made) ends the turn as well: its
      // transcript goes out before the driver reports the failure or gives the lease back.
      if (!ended->has_value()) end_turn_short();
      // Nothing of the run is left out once it ends: the driver's report or release comes after.
      end_reports();
      return std::move(*ended);
    }
  }
}

}  // namespace

PumpState PumpState::entering(Instant now, std::string_view model,
                              std::optional<std::string> session_id) {
  PumpState state;
  state.started = now;
  state.outbox = MessageOutbox::starting_at(now);
  state.usage = UsageState::starting_at(model, now);
  state.run_session_id = std::move(session_id);
  state.status_checked = now;
  return state;
}

std::optional<std::chrono::milliseconds> retry_wait_in_window(Instant first, Instant now,
                                                              std::chrono::seconds window,
                                                              std::chrono::milliseconds spacing) {
  const auto elapsed = now - first;
  if (elapsed >= window) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(window - elapsed);
  return std::min(spacing, left);
}

bool status_check_due(const PumpState& state, Instant now) {
  // While the terminal report is out, the platform's answer on the status may be that report's.
  return !state.terminal_report.failed && !state.terminal_sending && !state.status_checking &&
         elapsed_at_least(state.status_checked, now, kStatusCheckInterval);
}

PumpResult pump(PumpInputs& inputs, const PumpSettings& settings) {
  return Pump(inputs, settings).run();
}

}  // namespace dravon::execution_loop
