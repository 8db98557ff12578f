/*
 * Turns an approval request or a finished turn into a terminal result, closing the public plan
 * first in both cases. A finished turn is parsed, adjusted for knowledge answers, and then either
 * failed as blocked or recorded.
 */
#include "execution/turn_steps.hpp"

#include <string>

#include "execution/pump.hpp"
#include "execution/task_prompt.hpp"

namespace dravon::execution_loop {

using providers::adapter::DeclaredOutcome;

TerminalResult approval_step(MessageBatch& batch, TurnText& turn,
                             const providers::adapter::Approval& approval) {
  end_public_plan(batch, turn);
  const std::string text = "执行请求了人工审批（" + approval.action + " → " + approval.target +
                           "），当前 Provider 不支持交互审批回写";
  push_message(batch, message_kind::kError, std::nullopt, text);
  return TerminalResult::failed(text, codes::kApprovalUnsupported);
}

std::optional<providers::adapter::ProviderEvent> pass_delegation_barrier(
    providers::adapter::ProviderEvent event) {
  return event;
}

TerminalResult complete_turn(MessageBatch& batch, TurnText& turn, std::string_view task_brief,
                             std::optional<DeclaredOutcome> declared_outcome) {
  end_public_plan(batch, turn);
  TaskCompletion completion = resolved_task_completion(turn_answer(turn), declared_outcome);
  // Must run before the test for kBlocked: a standard knowledge answer marked BLOCKED becomes a
  // success here and is not failed below.
  normalize_knowledge_answer_completion(task_brief, false, completion);
  if (completion.outcome == DeclaredOutcome::kBlocked) {
    return TerminalResult::failed(
        completion_failure_summary("任务受阻", "缺少继续执行所需的外部条件"), codes::kTaskBlocked);
  }
  // Reached by each outcome but kBlocked, a declared FAILED included; the protocol likewise has
  // such a run shown as normally finished.
  return record_completed_response(
      batch, completion.summary,
      completion_failure_summary("任务结果未确认",
                                 "模型回合已结束，但没有确认任务目标已经实际达成"),
      codes::kTaskOutcomeUnconfirmed);
}

}  // namespace dravon::execution_loop
