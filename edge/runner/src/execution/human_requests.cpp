// A blocked turn asks a person through the platform; the answer resumes the same agent session.
// The platform's own agent may instead hand its wait to the platform and stop.

#include <algorithm>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/interaction.hpp"
#include "execution/messages.hpp"
#include "execution/pump.hpp"
#include "execution/start.hpp"
#include "execution/task_prompt.hpp"
#include "sandbox/workspace_removal.hpp"

namespace dravon::execution_loop {
namespace {

using json::Json;

constexpr std::string_view kResumeSession = "RESUME_SESSION";
constexpr std::string_view kCancelOnly = "CANCEL_ONLY";
// One day, the longest timeout a resumed session is given.
constexpr std::uint64_t kMaxResumeSeconds = 86400;

std::string_view request_kind(bool intervention) {
  return intervention ? "INTERVENTION" : "CLARIFICATION";
}

// Reads `pending`, so it has to run while the request is still held, either in the slot or in a
// copy moved out of it.
void push_resolved(StepContext context, const PendingHumanRequest& pending,
                   std::string_view status) {
  push_message(context.state.outbox.queued, message_kind::kHumanResolved, std::nullopt,
               json::dump_compact(Json{{"kind", request_kind(pending.intervention)},
                                       {"requestId", pending.request_id},
                                       {"status", status}}));
}

// Carries the person's answer back to the agent. The slot must be filled, as human_poll_step has
// checked. An unusable reply or a cancel-only request stops the run; otherwise the request is
// closed and the session resumed with the reply in its prompt. `reply` is a view into `status`,
// which the caller keeps alive throughout.
StepEnding resolved(StepContext context, const control_plane::HumanRequestStatus& status) {
  auto& slot = context.state.interaction.human;
  const std::string_view reply =
      status.response ? utf8::trim(*status.response) : std::string_view();
  // A missing, an empty and a blank response all end here, because there is nothing to hand the
  // agent.
  if (reply.empty()) {
    slot.reset();
    stop_run(context, true, "人工请求已解决但回复为空，执行无法继续", codes::kHumanResponseInvalid);
    return std::nullopt;
  }
  // Either side can rule out resuming. blocked_turn_step stores RESUME_SESSION, so for its
  // requests the platform's status is what decides.
  if (slot->resume_mode == kCancelOnly || status.resume_mode == kCancelOnly) {
    slot.reset();
    stop_run(context, false, "用户补充已记录；当前请求配置为不恢复执行", codes::kTaskBlocked);
    return std::nullopt;
  }
  // The slot is emptied only after this event is reported; on this early return the request stays
  // pending.
  if (!report_event(context, slot->intervention ? "INTERVENTION_RESOLVED" : "INPUT_RESOLVED",
                    "用户已提交补充，恢复执行")) {
    return std::nullopt;
  }
  // Moved to a local because the message and the resume prompt still need it after the slot is
  // cleared. The reset is needed as well: a moved-from optional stays engaged and would be polled
  // again.
  const PendingHumanRequest pending = std::move(*slot);
  slot.reset();
  push_resolved(context, pending, "RESOLVED");
  auto resumed =
      resume_provider_with_prompt(context.in, pending.session_id.value_or(""),
                                  human_resume_prompt(pending.intervention, pending.content.prompt,
                                                      pending.content.payload, reply),
                                  epoch_seconds_now());
  // The old run was already cancelled inside resume_provider_with_prompt, so a failed resume
  // leaves no agent to go on with and the turn ends as failed.
  if (!resumed) {
    push_message(context.state.outbox.queued, message_kind::kError, std::nullopt,
                 resumed.error().message);
    cancel_agent(context);
    end_turn(context, TerminalResult::failed(resumed.error().message, resumed.error().code));
    return std::nullopt;
  }
  context.in.run = std::move(*resumed);
  restart_turn(context);
  return std::nullopt;
}

}  // namespace

// Decides what a blocked answer leads to. A failure no reply can lift ends the turn, and so does a
// missing session id; otherwise the request is created on the platform, announced, and kept in the
// interaction state, where human_poll_step picks it up. A null return means the step itself yields
// no outcome.
StepEnding blocked_turn_step(StepContext context, std::string_view text, Instant now) {
  MessageBatch& batch = context.state.outbox.queued;
  if (const auto failure = blocked_platform_failure(text)) {
    const std::string message = completion_failure_summary("任务未完成", failure->message);
    (void)record_completed_response(batch, text, message, failure->code);
    end_turn(context, TerminalResult::failed(message, failure->code));
    return std::nullopt;
  }
  // An answer could not be delivered without a session to resume, so nobody is asked.
  if (!context.state.run_session_id) {
    end_turn(context, TerminalResult::failed(
                          completion_failure_summary("任务受阻", "缺少继续执行所需的外部条件"),
                          codes::kTaskBlocked));
    return std::nullopt;
  }
  // Takes the pending tool form out of the state even if creating the request then fails.
  BlockedHumanRequest request =
      blocked_human_request_content(text, context.state.interaction.tool_form);
  const std::string_view kind = request_kind(request.intervention);
  const auto& claim = context.in.claim;
  auto requested = context.until_stopped.request_human_input(
      claim.attempt_id, claim.fencing_token, kind, request.content.prompt, request.content.payload,
      kResumeSession);
  // A call that fails while the run is stopping is not reported as a failed request; the stop
  // already under way settles the ending.
  if (!requested) {
    if (stopping(context)) return std::nullopt;
    stop_run(context, true, "创建人工请求失败：" + requested.error().text,
             codes::kHumanRequestFailed);
    return std::nullopt;
  }
  // Serialised before the request id and the content are moved into the pending slot below.
  push_message(batch, message_kind::kHumanRequest, std::nullopt,
               json::dump_compact(Json{{"kind", kind},
                                       {"payload", request.content.payload},
                                       {"prompt", request.content.prompt},
                                       {"requestId", *requested},
                                       {"resumeMode", kResumeSession}}));
  (void)report_event(context, request.intervention ? "INTERVENTION_REQUESTED" : "INPUT_REQUESTED",
                     request.intervention ? "等待用户完成人工介入" : "等待用户补充澄清信息");
  // `polled` starts at `now`, so the first poll is timed from the creation of the request. The
  // session id is kept with it for resolved() to use later.
  context.state.interaction.human = PendingHumanRequest{.request_id = std::move(*requested),
                                                        .content = std::move(request.content),
                                                        .resume_mode = std::string(kResumeSession),
                                                        .session_id = context.state.run_session_id,
                                                        .intervention = request.intervention,
                                                        .polled = now};
  restart_turn(context);
  return std::nullopt;
}

// Asks for the person's answer whenever a poll is due. Any status other than CANCELLED, EXPIRED or
// RESOLVED leaves the request pending.
StepEnding human_poll_step(StepContext context, Instant now) {
  auto& pending = context.state.interaction.human;
  if (!pending || !poll_due(context, pending->polled, now)) return std::nullopt;
  const auto& claim = context.in.claim;
  auto status = context.until_stopped.poll_human_input(claim.attempt_id, claim.fencing_token,
                                                       pending->request_id);
  // A failed poll does not end the wait; the request stays and a later poll asks again.
  if (!status) return std::nullopt;
  if (status->status == "CANCELLED" || status->status == "EXPIRED") {
    // Must come before the reset, since it reads the request from the slot.
    push_resolved(context, *pending, status->status);
    pending.reset();
    stop_run(context, false, "等待用户补充或人工介入已过期，执行终止", codes::kTaskBlocked);
    return std::nullopt;
  }
  if (status->status == "RESOLVED") return resolved(context, *status);
  return std::nullopt;
}

// Offers a wait to the platform so that this run can end while the person is still thinking. It
// yields an outcome only when the platform accepts; in every other case the wait goes on here and
// polling continues.
StepEnding persist_wait_step(StepContext context, Instant now) {
  InteractionState& interaction = context.state.interaction;
  if (context.in.provider != kDvAgentProvider) return std::nullopt;
  const bool human = interaction.human && interaction.human_suspension_enabled;
  // An approval wait also needs a durable checkpoint before it may be offered.
  const bool approval = interaction.approval && interaction.approval->durable_checkpoint &&
                        interaction.approval_suspension_enabled;
  if (!human && !approval) return std::nullopt;
  // Offers are spaced out, and none is made while messages or usage are still queued: an accepted
  // one ends the run, and they should be delivered before that.
  if (!elapsed_at_least(interaction.suspension_tried, now, kInteractionPollSpacing) ||
      !context.state.outbox.empty() || !context.state.usage.pending.empty()) {
    return std::nullopt;
  }
  interaction.suspension_tried = now;
  const auto& claim = context.in.claim;
  // Marked before the offer: once the platform has taken the wait, no removal may take the
  // workspace it will hand back, not even after a crash.
  const sandbox::PreparedWorkspace& workspace = context.in.workspace;
  (void)sandbox::mark_persisted_wait(workspace.sandbox_root, workspace.attempt_id,
                                     workspace.lease_fencing_token);
  // When both waits are open, the approval is the one offered.
  auto suspended =
      approval ? context.until_stopped.suspend_approval_wait(claim.attempt_id, claim.fencing_token,
                                                             interaction.approval->approval_id)
               : context.until_stopped.suspend_human_wait(claim.attempt_id, claim.fencing_token,
                                                          interaction.human->request_id);
  // A failed call is no refusal: both flags stay as they are, and the offer is repeated after the
  // spacing.
  if (!suspended) return std::nullopt;
  if (!*suspended) {
    // An approval wait the platform keeps local is not offered again; a human wait ends every
    // offer of the run.
    interaction.approval_suspension_enabled = false;
    if (!approval) interaction.human_suspension_enabled = false;
    return std::nullopt;
  }
  // The agent is cancelled only once the platform holds the wait; until then it must stay usable
  // for a local answer.
  cancel_agent(context);
  return ExecutionOutcome{ExecutionOutcome::HumanWaitPersisted{claim.attempt_id}};
}

// Repeats the earlier prompt and form beside the reply, so the agent can match answers to
// questions. The closing instruction tells it to declare BLOCKED again if the reply is not enough,
// and not to ask again what was answered.
std::string human_resume_prompt(bool intervention, std::string_view previous_prompt,
                                std::string_view previous_payload, std::string_view reply) {
  std::string prompt = intervention ? "用户已完成人工介入或补充外部处理结果，请继续完成同一项任务。"
                                    : "用户已回答上一轮澄清问题，请继续完成同一项任务。";
  prompt += "\n\n上一轮请求：";
  prompt += utf8::trim(previous_prompt);
  prompt += "\n\n上一轮结构化请求：";
  prompt += utf8::trim(previous_payload);
  prompt += "\n\n用户本轮回复：";
  prompt += utf8::trim(reply);
  prompt +=
      "\n\n请从暂停处继续，保留此前已经完成且仍有效的工作；如果该回复仍不足以继续，请再次按完成协议"
      "声明 BLOCKED，并明确指出缺口。不要重复提出已经由本轮回复覆盖的同一组问题。";
  return prompt;
}

// Replaces the running agent with a resumed session. The old run is cancelled first and the result
// of that ignored, so every error returned here leaves the caller with a cancelled run. The caller
// installs the returned run itself.
std::expected<std::unique_ptr<providers::adapter::RunningProvider>, RunFailure>
resume_provider_with_prompt(const PumpInputs& in, std::string_view session_id, std::string prompt,
                            std::uint64_t now_epoch_seconds) {
  (void)in.adapter.cancel(*in.run);
  auto request = providers::adapter::ResumeRequest::create(
      in.claim.attempt_id, std::string(session_id), in.config, in.detection, in.workspace);
  if (!request) {
    return std::unexpected(RunFailure::create(codes::kRuntimePreparationFailed,
                                              "恢复请求无效：" + request.error().text()));
  }
  auto prepared = std::move(*request).with_resume_prompt(std::move(prompt));
  // This provider runs without a timeout, so the deadline is not checked for it either.
  if (in.adapter.kind() == providers::adapter::ProviderKind::kDvAgent) {
    prepared = std::move(prepared).without_timeout();
  } else {
    // Also guards the unsigned subtraction below, which would wrap to a huge timeout once the
    // deadline has passed. A deadline equal to the present second counts as reached.
    if (in.deadline <= now_epoch_seconds) {
      return std::unexpected(
          RunFailure::create(codes::kExecutionHardTimeout, "执行在用户补充后已到统一截止时间"));
    }
    // With a deadline of 4600 and a present time of 1000 the session gets 3600 seconds; 100000
    // seconds left would be cut to 86400.
    const std::uint64_t seconds = std::min(in.deadline - now_epoch_seconds, kMaxResumeSeconds);
    prepared = std::move(prepared).with_timeout(std::chrono::seconds(seconds));
  }
  auto resumed = in.adapter.resume(std::move(prepared));
  if (!resumed)
    return std::unexpected(provider_preparation_failure("提供商会话恢复失败", resumed.error()));
  return std::move(*resumed);
}

}  // namespace dravon::execution_loop
