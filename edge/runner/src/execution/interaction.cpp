/*
 * Carries the event pump through the waits and the end of a turn, with everything that must
 * survive between passes kept in the shared InteractionState. An end-of-turn event first meets
 * delegation_barrier_step, which lets it through, defers it, or drops it after resuming the
 * leader; complete_turn_step then judges the turn. Deferred and held events come back through
 * interaction_events on a later pass. Evidence gathers from the entry query, tool results and
 * delegations before that judgement reads it. A turn is settled by end_turn, while a step that
 * returns a value makes the pump return it.
 */
#include "execution/interaction.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "execution/artifact_delivery.hpp"
#include "execution/artifact_requirement.hpp"
#include "execution/messages.hpp"
#include "execution/pump.hpp"
#include "execution/start.hpp"
#include "execution/task_prompt.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::ProviderEvent;

// The leader's session resumed with its delegations' results, or why it could not be.
std::optional<RunFailure> resume_leader(
    StepContext context, const std::vector<control_plane::DelegationProgress>& list) {
  // Without a session id there is nothing to resume, so the failure is returned before any
  // provider is started.
  if (!context.state.run_session_id) {
    return RunFailure::create(codes::kTaskOutcomeUnconfirmed, kDelegationSessionMissing);
  }
  auto resumed = resume_provider_with_prompt(context.in, *context.state.run_session_id,
                                             delegation_results_prompt(list), epoch_seconds_now());
  if (!resumed) return std::move(resumed.error());
  // The running provider is replaced only once the resume succeeded; on failure the old one stays
  // in place.
  context.in.run = std::move(*resumed);
  return std::nullopt;
}

}  // namespace

// ---- Shared by the steps ----

void cancel_agent(const StepContext& context) { (void)context.in.adapter.cancel(*context.in.run); }

// StepContext is passed by value but holds references, so these writes reach the pump's own state.
// A later call overwrites an earlier result.
void end_turn(StepContext context, TerminalResult result) {
  context.state.terminal = std::move(result);
  context.state.terminal_decided_this_pass = true;
}

void stop_run(StepContext context, bool error_message, std::string message, std::string_view code) {
  if (error_message) {
    // Queued before the text is moved into the terminal result below; after that move it could no
    // longer be used here.
    push_message(context.state.outbox.queued, message_kind::kError, std::nullopt, message);
  }
  cancel_agent(context);
  end_turn(context, TerminalResult::failed(std::move(message), code));
}

bool report_event(const StepContext& context, std::string_view kind, std::string_view reason) {
  return context.until_stopped
      .report_event(context.in.claim.attempt_id, context.in.claim.fencing_token, kind, reason)
      .has_value();
}

void restart_turn(StepContext context) {
  // What the turn still holds of its text is queued before the turn starts again.
  end_turn_text(context.state.outbox.queued, context.state.turn);
  context.state.turn = TurnText();
  // The outcome and form belong to the turn just closed; a form left behind would count as a
  // pending question when the next turn is judged. Evidence is not cleared, so deliveries of
  // earlier turns still count.
  context.state.declared_outcome.reset();
  context.state.interaction.tool_form.reset();
}

bool dv_agent_run(const StepContext& context) { return context.in.provider == kDvAgentProvider; }

bool stopping(const StepContext& context) { return context.in.stop.load(); }

bool poll_due(const StepContext& context, Instant& polled, Instant now) {
  if (context.state.terminal || !elapsed_at_least(polled, now, kInteractionPollSpacing)) {
    return false;
  }
  polled = now;
  return true;
}

std::uint64_t epoch_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// ---- The pump's entry and its passes ----

std::optional<RunFailure> enter_interaction(StepContext context, Instant now) {
  InteractionState& interaction = context.state.interaction;
  interaction.suspension_tried = now;
  interaction.delegation_queried = now;
  interaction.artifact_required = task_requires_generated_artifact(context.in.claim.task_brief);
  if (!interaction.artifact_required) return std::nullopt;
  auto delivered = context.until_stopped.delivered_artifact_ids(context.in.claim.attempt_id,
                                                                context.in.claim.fencing_token);
  // An unanswered query ends the entry: going on with an empty seed would make files already
  // delivered look missing.
  if (!delivered) return artifact_evidence_failure(delivered.error().text);
  // Ids are lowered so that two spellings differing only in case become one entry.
  for (const std::string& id : *delivered) interaction.evidence.insert(utf8::ascii_lower(id));
  return std::nullopt;
}

// True means the agent has to wait and must not be polled. A deferred end of turn is not counted
// here; interaction_events covers it.
bool agent_waits(const StepContext& context) {
  return context.state.terminal || context.state.interaction.approval ||
         context.state.interaction.human;
}

// Nothing means the pump should poll the agent; an empty queue means it should not, because a
// deferred end of turn is not due yet. The pending approval is not looked at, so held events must
// be asked for only after it is resolved.
std::optional<std::deque<ProviderEvent>> interaction_events(StepContext context, Instant now) {
  InteractionState& interaction = context.state.interaction;
  if (!interaction.held_events.empty()) return std::exchange(interaction.held_events, {});
  if (!interaction.deferred_end_of_turn) return std::nullopt;
  std::deque<ProviderEvent> events;
  // With the last query at 100 s, a pass at 103 s gets an empty queue and one at 106 s gets the
  // event, which leads to the next delegation query.
  if (elapsed_at_least(interaction.delegation_queried, now, kDelegationQuerySpacing)) {
    events.push_back(std::move(*interaction.deferred_end_of_turn));
    interaction.deferred_end_of_turn.reset();
  }
  return events;
}

// On true `rest` is left empty and its events stand behind those already held; on false it is
// untouched.
bool held_for_pending_approval(StepContext context, std::deque<ProviderEvent>& rest) {
  InteractionState& interaction = context.state.interaction;
  if (!interaction.approval) return false;
  while (!rest.empty()) {
    interaction.held_events.push_back(std::move(rest.front()));
    rest.pop_front();
  }
  return true;
}

void observe_tool_name(StepContext context, std::string_view tool) {
  context.state.interaction.preparation.observe_tool(tool);
}

void observe_allowed_tool_call(StepContext context, const providers::adapter::ToolCall& call) {
  // Assigned rather than merged: the result for the latest allowed call replaces the form an
  // earlier call left.
  context.state.interaction.tool_form = tool_human_request_content(call.tool, call.input);
}

void observe_tool_result(StepContext context, const providers::adapter::ToolResult& result) {
  context.state.interaction.evidence.merge(
      artifact_upload_attachment_ids(result.tool, result.output));
}

std::optional<ProviderEvent> delegation_barrier_step(StepContext context, ProviderEvent event,
                                                     Instant now) {
  InteractionState& interaction = context.state.interaction;
  // Set before the query, so a failed query also waits the full spacing before the next one.
  interaction.delegation_queried = now;
  const auto& claim = context.in.claim;
  auto progress = context.until_stopped.delegation_progress(claim.attempt_id, claim.fencing_token);
  if (!progress) {
    // A failure during a stop may come from the stop itself, so it is not reported as a retry. The
    // event is kept either way, or the end of the turn would be lost.
    if (!stopping(context)) {
      report_retry(context.target, codes::kDelegationProgressRetry, progress.error().text);
    }
    interaction.deferred_end_of_turn = std::move(event);
    return std::nullopt;
  }
  switch (interaction.barrier.observe(*progress)) {
    case DelegationObservation::kUnchanged:
      return event;
    case DelegationObservation::kPending:
      // A progress note like any other: the turn's text ends before it.
      if (!interaction.pause_announced) {
        on_progress(context.state.outbox.queued, context.state.turn, kDelegationPauseMessage);
        interaction.pause_announced = true;
      }
      interaction.deferred_end_of_turn = std::move(event);
      return std::nullopt;
    case DelegationObservation::kCompleted:
      break;
  }
  // From here the event is dropped on purpose: it ended the leader's old turn, and the resumed
  // session will bring its own end of turn.
  if (auto failure = resume_leader(context, *progress)) {
    const std::string text = std::string(kDelegationSummaryFailurePrefix) + failure->message;
    push_stream_message(context.state.outbox.queued, message_kind::kFinalResponse, std::nullopt,
                        text);
    end_turn(context, TerminalResult::failed(text, failure->code));
    return std::nullopt;
  }
  restart_turn(context);
  interaction.pause_announced = false;
  return std::nullopt;
}

StepEnding complete_turn_step(StepContext context, Instant now) {
  PumpState& state = context.state;
  InteractionState& interaction = state.interaction;
  const auto& claim = context.in.claim;
  // Closes the turn's text before turn_answer reads the answer from it.
  end_turn_text(state.outbox.queued, state.turn);
  TaskCompletion completion =
      resolved_task_completion(turn_answer(state.turn), state.declared_outcome);
  normalize_knowledge_answer_completion(claim.task_brief, interaction.artifact_required,
                                        completion);
  // Comes after the normalization, so the barrier's constraint applies to the completion that is
  // really judged.
  interaction.barrier.constrain_completion(completion);
  auto delivery =
      context.until_stopped.existing_artifact_delivery(claim.attempt_id, claim.fencing_token);
  if (!delivery) {
    // Ended by the stop, the query tells nothing: the turn is left undecided, to be given back.
    if (stopping(context)) return std::nullopt;
    // Returning an error leaves the pump, so the agent is cancelled first.
    cancel_agent(context);
    return std::unexpected(artifact_evidence_failure(delivery.error().text));
  }
  // Files produced by succeeded delegations count as the leader's own evidence, so they must be
  // added before the judgement.
  for (const std::string& id : interaction.barrier.succeeded_artifact_ids()) {
    interaction.evidence.insert(utf8::ascii_lower(id));
  }
  // The handoff is passed as a callback, so the platform is asked for it only if the judgement
  // needs it; a failed query reads as no handoff. The pointers refer to `delivery` and the run's
  // evidence, which outlive the call.
  const TurnJudgement judgement =
      judge_turn(std::move(completion),
                 TurnEvidence{.task_brief = claim.task_brief,
                              .artifact_required = interaction.artifact_required,
                              .delivery = &*delivery,
                              .evidence = &interaction.evidence,
                              .preparation_only = interaction.preparation.preparation_only(),
                              .question_pending = interaction.tool_form.has_value()},
                 [&]() -> std::optional<control_plane::DelegationHandoffEvidence> {
                   auto handoff = context.until_stopped.delegation_handoff(claim.attempt_id,
                                                                           claim.fencing_token);
                   if (!handoff) return std::nullopt;
                   return *handoff;
                 });
  if (judgement.blocked) {
    // A question found by the judgement replaces the tool form before the blocked step runs;
    // without one, the form from the agent's own call stays.
    if (judgement.question) interaction.tool_form = *judgement.question;
    return blocked_turn_step(context, judgement.completion.summary, now);
  }
  end_turn(context, record_completed_response(state.outbox.queued, judgement.answer,
                                              judgement.fallback, judgement.code.value_or("")));
  return std::nullopt;
}

}  // namespace dravon::execution_loop
