// Permission requests of an agent: the guardrail first, then local approval by fixed rules, or a
// person's decision through the platform, written back to the agent.

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "execution/action_classification.hpp"
#include "execution/interaction.hpp"
#include "execution/messages.hpp"
#include "execution/pump.hpp"
#include "execution/start.hpp"
#include "providers/approval_answers.hpp"
#include "providers/running_provider.hpp"

namespace dravon::execution_loop {
namespace {

using json::Json;
using providers::adapter::Approval;

constexpr std::string_view kE10Action = "e10_api_request";
// Marks a target whose first line carries a digest: ask_platform tests for it before keeping the
// target, and e10_digest tests again before cutting it off.
constexpr std::string_view kE10Prefix = "e10-request:";
constexpr std::string_view kApprovedButNotWritten = "审批已通过但写回 Provider 失败:";
constexpr std::string_view kDeniedMessage = "审批被拒绝或已过期，执行终止";

// A rule that approves a request on the spot.
struct LocalApproval {
  // Owned, because two of the rules build this text from the request's action or target.
  std::string reason;
  // A view, so it must point at text that outlives the rule, as the literals in local_approval do.
  // The provider's error text is appended to it when the answer cannot be delivered.
  std::string_view failure_prefix;
};

std::string arrow(std::string_view action, std::string_view target) {
  return std::string(action) + " → " + std::string(target);
}

// The first row of the rule table that decides the request; none: a person decides.
std::optional<LocalApproval> local_approval(const Approval& approval, bool any_enforcing,
                                            bool scope_review,
                                            const providers::adapter::RunningProvider& run) {
  // The rows are tried in order and the first match wins. The demo switch comes first but passes
  // over the E10 action, which has to match a later row or go to a person.
  if (approval.action != kE10Action && demo_auto_approve_all()) {
    return LocalApproval{"本机演示模式已自动放行审批请求", "演示模式自动放行后写回 Provider 失败:"};
  }
  if (approval.task_scoped) {
    return LocalApproval{"本机审批桥已验证当前任务的受限内部命令，已自动放行",
                         "任务级受限内部命令自动放行后写回 Provider 失败:"};
  }
  // Needs both an option to answer with and at least one path. With no paths there is nothing to
  // hold against the workspace, so the request moves on to the later rows.
  if (approval.option_id && !approval.paths.empty() &&
      providers::adapter::can_auto_approve_workspace_write(run.workspace_dir, approval.paths)) {
    return LocalApproval{"ACP 工作区内文件写入已自动放行：" + approval.target,
                         "工作区内写入自动放行后写回 Provider 失败:"};
  }
  // The guardrail has already allowed each action of the request when approval_step calls this, so
  // an enforcing rule settles the scope review here.
  if (any_enforcing && scope_review) {
    return LocalApproval{"未提供结构化文件路径，已按启用的安全围栏规则放行工具权限",
                         "安全围栏放行后写回 Provider 失败:"};
  }
  // A scope review gets this far only when no enforcing rule was reported; it then needs a person,
  // as does a request flagged for human approval.
  if (scope_review || approval.human_approval_required) return std::nullopt;
  return LocalApproval{"任务非高危操作已自动放行：" + arrow(approval.action, approval.target),
                       "任务非高危操作自动放行后写回 Provider 失败:"};
}

// The view points into the caller's string, so the argument must outlive the result; a temporary
// would leave it dangling. Callers pass fields of an approval that lives through the whole call.
std::optional<std::string_view> option_view(const std::optional<std::string>& option) {
  return option ? std::optional<std::string_view>(*option) : std::nullopt;
}

// Dereferences request_id, so the caller must have checked that it is set. The agent is answered
// first and progress reported only afterwards, so a failed answer is never announced as an
// approval.
StepEnding approve_locally(StepContext context, const Approval& approval,
                           const LocalApproval& rule) {
  auto answered = context.in.adapter.respond_approval(*context.in.run, *approval.request_id,
                                                      option_view(approval.option_id), true);
  if (!answered) {
    stop_run(context, true, std::string(rule.failure_prefix) + answered.error().text(),
             codes::kApprovalResponseFailed);
    return std::nullopt;
  }
  (void)report_event(context, "PROGRESS_REPORTED", rule.reason);
  return std::nullopt;
}

// Opens a platform approval and stores it as the pending one, which approval_poll_step then
// follows. It also requires request_id to be set, since the later answer is addressed by it.
StepEnding ask_platform(StepContext context, const Approval& approval, Instant now) {
  const auto& claim = context.in.claim;
  auto requested = context.until_stopped.request_approval(
      claim.attempt_id, claim.fencing_token, approval.action, approval.target, approval.e10_fields);
  if (!requested) {
    // A call that fails while the run is stopping is dropped, so that the stop is not reported as
    // a failed approval request.
    if (stopping(context)) return std::nullopt;
    stop_run(context, true, requested.error().text, codes::kApprovalRequestFailed);
    return std::nullopt;
  }
  std::optional<std::string> e10_request;
  // Kept only for the E10 action with a prefixed target. Its presence later makes
  // write_back_approval use up the approval and open the write before answering.
  if (approval.action == kE10Action && approval.target.starts_with(kE10Prefix)) {
    e10_request = approval.target;
  }
  // A new wait may be offered to the platform unless a human wait was refused in this run.
  context.state.interaction.approval_suspension_enabled =
      context.state.interaction.human_suspension_enabled;
  // Copies what the answer will need, because the approval passed in is not kept. Setting polled
  // to the current time makes the first poll count its wait from the request.
  context.state.interaction.approval =
      PendingApproval{.approval_id = *requested,
                      .request_id = *approval.request_id,
                      .option_id = approval.option_id,
                      .e10_request = std::move(e10_request),
                      .durable_checkpoint = approval.durable_checkpoint,
                      .polled = now};
  push_message(context.state.outbox.queued, message_kind::kApprovalRequest, std::nullopt,
               json::dump_compact(Json{{"action", approval.action},
                                       {"approvalId", *requested},
                                       {"reason", "智能体请求放行此动作，确认后继续。"},
                                       {"target", approval.target}}));
  (void)report_event(context, "APPROVAL_REQUESTED", arrow(approval.action, approval.target));
  return std::nullopt;
}

// The digest of the first line of an approved E10 request, or why there is none.
std::expected<std::string, std::string> e10_digest(std::string_view request) {
  // Without a line feed, find returns npos and substr keeps the whole text. For example,
  // "e10-request:ab12\r\nbody" gives the line "e10-request:ab12\r", then "ab12" once the carriage
  // return and prefix are gone.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kE10Prefix)) return std::unexpected(std::string("E10 审批摘要缺失"));
  return std::string(line.substr(kE10Prefix.size()));
}

// The E10 write let through once, then the agent's answer; the failure text otherwise.
std::expected<void, std::string> write_back_approval(StepContext context,
                                                     const PendingApproval& pending) {
  const auto& claim = context.in.claim;
  // The order matters: the approval is consumed on the platform, the write is allowed for its
  // digest, and only then is the agent answered, since it may act once it has the answer. A
  // failure at one step skips the rest.
  if (pending.e10_request) {
    if (auto consumed = context.until_stopped.consume_e10_approval(
            claim.attempt_id, claim.fencing_token, pending.approval_id, *pending.e10_request);
        !consumed) {
      return std::unexpected(consumed.error().text);
    }
    auto digest = e10_digest(*pending.e10_request);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (auto allowed = providers::adapter::allow_e10_write(*context.in.run, *digest); !allowed) {
      return std::unexpected(allowed.error().text());
    }
  }
  if (auto answered = context.in.adapter.respond_approval(*context.in.run, pending.request_id,
                                                          option_view(pending.option_id), true);
      !answered) {
    return std::unexpected(answered.error().text());
  }
  return {};
}

StepEnding approved(StepContext context) {
  // The pending approval is still in place here, so when the event cannot be reported the approval
  // stays open for a later poll.
  if (!report_event(context, "APPROVAL_GRANTED", "审批通过，等待容量后继续")) return std::nullopt;
  // Taken out before the write-back, so a failed write-back cannot be tried again by a later poll
  // and consume the same approval twice.
  const PendingApproval pending = std::move(*context.state.interaction.approval);
  context.state.interaction.approval.reset();
  if (auto written = write_back_approval(context, pending); !written) {
    if (stopping(context)) return std::nullopt;
    stop_run(context, true, std::string(kApprovedButNotWritten) + written.error(),
             codes::kApprovalResponseFailed);
    return std::nullopt;
  }
  push_message(
      context.state.outbox.queued, message_kind::kApprovalResolved, std::nullopt,
      json::dump_compact(Json{{"approvalId", pending.approval_id}, {"status", "APPROVED"}}));
  return std::nullopt;
}

// Handles a denial, an expiry and a revision request alike. A dv_agent run may go on without the
// refused action if it accepts the denial; other runs are stopped.
StepEnding refused(StepContext context, const control_plane::ApprovalDecision& decision) {
  const bool dv_agent = dv_agent_run(context);
  if (dv_agent &&
      !report_event(context, "APPROVAL_REJECTED", "审批未获通过，等待容量后跳过该操作")) {
    return std::nullopt;
  }
  const PendingApproval pending = std::move(*context.state.interaction.approval);
  context.state.interaction.approval.reset();
  push_message(context.state.outbox.queued, message_kind::kApprovalResolved, std::nullopt,
               json::dump_compact(Json{{"approvalId", pending.approval_id},
                                       {"reason", decision.reason},
                                       {"status", decision.status}}));
  if (dv_agent) {
    auto denied = context.in.adapter.respond_approval_denial(*context.in.run, pending.request_id,
                                                             decision.status, decision.reason);
    // Both an error and a false result fall through to stop_run: the run goes on only when the
    // adapter confirms that it delivered the denial.
    if (denied && *denied) return std::nullopt;
  }
  stop_run(context, false, std::string(kDeniedMessage), codes::kApprovalDenied);
  return std::nullopt;
}

}  // namespace

// Reads the environment at each call and accepts just the three exact spellings, so "True" or "1 "
// leaves the switch off.
bool demo_auto_approve_all() {
  const char* value = getenv("DRAVON_DEMO_AUTO_APPROVE_ALL");
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (!utf8::is_valid(text)) return false;
  return text == "1" || text == "true" || text == "TRUE";
}

// Runs the guardrail over the actions derived from the request, then picks local approval or the
// platform. An error is returned only when the guardrail check fails; other failures end the run
// through stop_run.
StepEnding approval_step(StepContext context, const Approval& approval) {
  end_text_blocks(context.state.outbox.queued, context.state.turn);
  const auto& in = context.in;
  const bool scope_review = requires_workspace_scope_review(approval.action, approval.paths);
  bool any_enforcing = false;
  for (const auto& action :
       runtime_approval_actions(approval.action, approval.target, approval.paths, *in.run)) {
    auto allowed =
        authorize_runtime(context.until_stopped, in.claim, action, in.stop, context.clock);
    // The agent is told no, if it can be answered at all, before it is cancelled. The result of
    // that answer is ignored because the run ends with the guardrail's error anyway.
    if (!allowed) {
      if (approval.request_id) {
        (void)in.adapter.respond_approval(*in.run, *approval.request_id, std::nullopt, false);
      }
      cancel_agent(context);
      return std::unexpected(std::move(allowed.error()));
    }
    any_enforcing = any_enforcing || allowed->enforcing;
  }
  // Read after the guardrail calls, so the time they took does not count towards the first polling
  // wait.
  const Instant now = context.clock.now();
  // Must precede the branches below, since approve_locally and ask_platform both dereference
  // request_id.
  if (!approval.request_id) {
    stop_run(context, true,
             "执行请求了人工审批（" + arrow(approval.action, approval.target) +
                 "），当前 Provider 不支持交互审批回写",
             codes::kApprovalUnsupported);
    return std::nullopt;
  }
  // Skips the whole rule table, the demo switch included, so such a request goes to the platform.
  if (approval.fresh_approval_required) return ask_platform(context, approval, now);
  if (auto rule = local_approval(approval, any_enforcing, scope_review, *in.run)) {
    return approve_locally(context, approval, *rule);
  }
  return ask_platform(context, approval, now);
}

StepEnding approval_poll_step(StepContext context, Instant now) {
  // A reference into the run's state: approved and refused move the value out and reset it, so it
  // must not be used after either call.
  auto& pending = context.state.interaction.approval;
  if (!pending || !poll_due(context, pending->polled, now)) return std::nullopt;
  const auto& claim = context.in.claim;
  auto decision = context.until_stopped.poll_approval(claim.attempt_id, claim.fencing_token,
                                                      pending->approval_id);
  // A failed poll does not end the run; the approval stays pending. The same holds for a status
  // not named below.
  if (!decision) return std::nullopt;
  if (decision->status == "APPROVED") return approved(context);
  if (decision->status == "DENIED" || decision->status == "EXPIRED" ||
      decision->status == "REVISION_REQUESTED") {
    return refused(context, *decision);
  }
  return std::nullopt;
}

}  // namespace dravon::execution_loop
