#pragma once

// What the event pump keeps and does for the waits of a run: permission requests answered by
// rules or by people, human requests and their persisted waits, a squad leader's delegations,
// and the delivery evidence by which a turn is judged. Every step runs on the claim thread
// inside the pump; one pending approval and one pending human request at most.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "execution/action_targets.hpp"
#include "execution/attempt_reports.hpp"
#include "execution/delegation.hpp"
#include "execution/driver.hpp"
#include "execution/guardrail_authorization.hpp"
#include "execution/human_request_content.hpp"
#include "execution/run_failure.hpp"
#include "providers/events.hpp"

namespace dravon::execution_loop {

struct PumpInputs;
struct PumpState;

namespace codes {
inline constexpr std::string_view kApprovalRequestFailed = "APPROVAL_REQUEST_FAILED";
inline constexpr std::string_view kApprovalResponseFailed = "APPROVAL_RESPONSE_FAILED";
inline constexpr std::string_view kApprovalDenied = "APPROVAL_DENIED";
inline constexpr std::string_view kHumanRequestFailed = "HUMAN_REQUEST_FAILED";
inline constexpr std::string_view kHumanResponseInvalid = "HUMAN_RESPONSE_INVALID";
}  // namespace codes

inline constexpr std::chrono::seconds kInteractionPollSpacing{1};
inline constexpr std::chrono::seconds kDelegationQuerySpacing{5};

// The one open platform approval of a run.
struct PendingApproval {
  std::string approval_id;
  std::uint64_t request_id = 0;
  std::optional<std::string> option_id;
  // The E10 request text of an "e10_api_request" approval ("e10-request:" and the digest line).
  std::optional<std::string> e10_request;
  bool durable_checkpoint = false;
  Instant polled{};
};

// The one open human request of a run.
struct PendingHumanRequest {
  std::string request_id;
  HumanRequestContent content;
  std::string resume_mode;
  std::optional<std::string> session_id;
  bool intervention = false;
  Instant polled{};
};

struct InteractionState {
  std::optional<PendingApproval> approval;
  // Events of the poll that brought the pending approval, held in order until it is resolved.
  std::deque<providers::adapter::ProviderEvent> held_events;
  std::optional<PendingHumanRequest> human;
  // The question form of the last usable "request_user_input" call.
  std::optional<HumanRequestContent> tool_form;
  // Wait persistence (the platform's own agent only).
  bool human_suspension_enabled = true;
  bool approval_suspension_enabled = true;
  Instant suspension_tried{};
  // A squad leader's end-of-turn event held while its delegations run.
  std::optional<providers::adapter::ProviderEvent> deferred_end_of_turn;
  Instant delegation_queried{};
  bool pause_announced = false;
  DelegationCompletionBarrier barrier;
  DelegationPreparation preparation;
  // Delivery evidence.
  bool artifact_required = false;
  TextSet evidence;
};

// The pump's parts a step works on. Its calls to the platform go through `until_stopped`, which a
// stop ends at once: a call that fails while the runner stops decides nothing, and the pump gives
// the run back.
struct StepContext {
  PumpInputs& in;
  PumpState& state;
  GuardrailClock& clock;
  const ReportTarget& target;
  const control_plane::ControlPlaneClient& until_stopped;
};

// Nothing when the pump goes on; else what it returns.
using StepEnding = std::optional<std::expected<ExecutionOutcome, RunFailure>>;

// The switch of the local demonstration mode, read on every call: on only for the values "1",
// "true" and "TRUE" of DRAVON_DEMO_AUTO_APPROVE_ALL.
[[nodiscard]] bool demo_auto_approve_all();

// Entry of the pump: whether the task requires a generated file, and then the files already
// delivered, which seed the evidence.
[[nodiscard]] std::optional<RunFailure> enter_interaction(StepContext context, Instant now);

// Whether the agent may be polled in this pass (no terminal result and nothing pending).
[[nodiscard]] bool agent_waits(const StepContext& context);

// The events of this pass when the pump does not poll the agent for them: held events after a
// resolved approval, or the deferred end-of-turn event once it is due.
[[nodiscard]] std::optional<std::deque<providers::adapter::ProviderEvent>> interaction_events(
    StepContext context, Instant now);

// After a step has left an approval pending, the rest of the pass's events wait for its
// decision, in order: true when they were taken.
[[nodiscard]] bool held_for_pending_approval(StepContext context,
                                             std::deque<providers::adapter::ProviderEvent>& rest);

// One approval request of the agent.
[[nodiscard]] StepEnding approval_step(StepContext context,
                                       const providers::adapter::Approval& approval);
// A pending approval's decision, polled at most once a second.
[[nodiscard]] StepEnding approval_poll_step(StepContext context, Instant now);

// A pending human request's answer, polled at most once a second.
[[nodiscard]] StepEnding human_poll_step(StepContext context, Instant now);
// Hands a wait of the platform's own agent to the platform when it can take it.
[[nodiscard]] StepEnding persist_wait_step(StepContext context, Instant now);

// Every tool call's name, before its guardrail check: whether the turn only prepares.
void observe_tool_name(StepContext context, std::string_view tool);
// A tool call that passed its guardrail check: the pending tool form.
void observe_allowed_tool_call(StepContext context, const providers::adapter::ToolCall& call);
// A tool result's uploads join the evidence.
void observe_tool_result(StepContext context, const providers::adapter::ToolResult& result);

// The end-of-turn event to handle now, after the delegation barrier: none while it waits or
// after the leader was resumed.
[[nodiscard]] std::optional<providers::adapter::ProviderEvent> delegation_barrier_step(
    StepContext context, providers::adapter::ProviderEvent event, Instant now);

// Judges a turn that ended normally: a recorded answer, a human request, or an evidence failure.
[[nodiscard]] StepEnding complete_turn_step(StepContext context, Instant now);

// A blocked turn: a block no person can lift ends it; otherwise a person is asked.
[[nodiscard]] StepEnding blocked_turn_step(StepContext context, std::string_view text, Instant now);

// Shared by the steps. To stop the run: an ERROR message when `error_message` is set, the agent
// cancelled, and the turn's terminal failure.
void cancel_agent(const StepContext& context);
void end_turn(StepContext context, TerminalResult result);
void stop_run(StepContext context, bool error_message, std::string message, std::string_view code);
// An event report whose failure is ignored; false when it failed.
bool report_event(const StepContext& context, std::string_view kind, std::string_view reason);
// A new turn of the same agent: its text, declared outcome and tool form forgotten.
void restart_turn(StepContext context);
[[nodiscard]] bool dv_agent_run(const StepContext& context);
// Whether the runner stops: a call that failed then may have been ended by the stop.
[[nodiscard]] bool stopping(const StepContext& context);
// A wait's poll is due once a second while no terminal result exists; the timer restarts when
// it is.
[[nodiscard]] bool poll_due(const StepContext& context, Instant& polled, Instant now);
// Whole seconds since 1970 by the wall clock (0 before it).
[[nodiscard]] std::uint64_t epoch_seconds_now();

// The resume of the same agent session with the person's answer, and with any prompt.
[[nodiscard]] std::string human_resume_prompt(bool intervention, std::string_view previous_prompt,
                                              std::string_view previous_payload,
                                              std::string_view reply);
[[nodiscard]] std::expected<std::unique_ptr<providers::adapter::RunningProvider>, RunFailure>
resume_provider_with_prompt(const PumpInputs& in, std::string_view session_id, std::string prompt,
                            std::uint64_t now_epoch_seconds);

}  // namespace dravon::execution_loop
