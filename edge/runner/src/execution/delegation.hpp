#pragma once

// A squad leader hands parts of its work to direct reports and sums up their results. These
// pieces hold the leader's turn until every delegated execution has ended, resume it with the
// verified results, keep it from claiming success over delegations that ended badly, and
// recognise a turn that did nothing but prepare and delegate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/records.hpp"
#include "execution/task_prompt.hpp"

namespace dravon::execution_loop {

inline constexpr std::string_view kDelegationPauseMessage =
    "主管本轮已暂停，等待下级执行结束后继续汇总。";
inline constexpr std::string_view kDelegationSummaryFailurePrefix =
    "下级执行已结束，但主管汇总未完成：";
inline constexpr std::string_view kDelegationSessionMissing = "下级已结束，但主管会话无法恢复汇总";

enum class DelegationObservation : std::uint8_t {
  kPending,    // some delegation still runs
  kCompleted,  // all ended, and the list is new
  kUnchanged,  // no delegations, or the same list as last time
};

class DelegationCompletionBarrier {
 public:
  [[nodiscard]] DelegationObservation observe(
      const std::vector<control_plane::DelegationProgress>& progress);

  // A success over a delegation that did not succeed becomes partial.
  void constrain_completion(TaskCompletion& completion) const;

  // The artifacts of the delegations of the last complete observation that succeeded.
  [[nodiscard]] std::vector<std::string> succeeded_artifact_ids() const;

  [[nodiscard]] const std::vector<control_plane::DelegationProgress>& last_complete() const {
    return last_complete_;
  }

 private:
  std::vector<control_plane::DelegationProgress> last_complete_;
};

// Set for a run until its first tool call outside the preparation list; never set again.
class DelegationPreparation {
 public:
  void observe_tool(std::string_view tool_name);
  [[nodiscard]] bool preparation_only() const { return preparation_only_; }

 private:
  bool preparation_only_ = true;
};

[[nodiscard]] bool is_terminal_delegation_state(std::string_view state);

// The prompt that resumes the leader with the results, as compact JSON in the list's order.
[[nodiscard]] std::string delegation_results_prompt(
    const std::vector<control_plane::DelegationProgress>& progress);

// The answer of a turn that only prepared and delegated, once the platform confirms the
// delegations were queued.
[[nodiscard]] std::string delegation_handoff_summary(std::uint64_t delegation_count,
                                                     std::uint64_t failed_count);

}  // namespace dravon::execution_loop
