#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/claim_preparation.hpp"
#include "daemon/device_config.hpp"
#include "daemon/executor.hpp"
#include "daemon/tool_inventory.hpp"

// What the running worker may claim with, judged again while it runs: the folders it keeps its
// state and work in, before each claim, and each agent's trust checks, on each cycle. Each state
// is told in the log as it begins and ends, not on every try: a folder another account could
// change stops claiming until it is mended; an agent the trust checks refuse is reported
// UNAVAILABLE and never offered; with no agent left to offer, nothing is claimed.
namespace dravon::self_host {

// The folders' refusal of claims now: the start's own.
using FolderJudge = std::function<Result<void>()>;
// Why an agent's trust checks refuse it; nothing when they pass.
using AgentJudge =
    std::function<std::optional<executor::TrustRefusal>(const executor::DetectedTool&)>;

// A folder still at fault is told again after this long.
inline constexpr std::chrono::seconds kFolderWarningRepeat{60};

class ClaimGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `needs_action` writes the lines that need the operator's action (they lead with the words that
  // say so), `log` the others.
  ClaimGate(executor::LogFunction log, executor::LogFunction needs_action,
            FolderJudge folders = check_worker_folders, AgentJudge agent = executor::trust_refusal);

  // Judges the folders before a claim: whether it may go. A refusal is one `needs_action` line
  // naming every folder at fault with its fix, told again while it lasts at most once a minute (at
  // once when it changes); the first judgement that passes after it is one line saying claims go
  // on.
  [[nodiscard]] bool folders_allow(Clock::time_point now);
  // The last judgement's verdict.
  [[nodiscard]] bool folders_safe() const { return !folder_refusal_; }

  // The inventory with every agent the trust checks refuse marked UNAVAILABLE. A refusal is one
  // `needs_action` line naming the agent, what is at fault and the fix when it begins or changes;
  // an agent that passes again is one line.
  [[nodiscard]] std::vector<RunnerDetectedTool> judge_agents(
      const std::vector<RunnerDetectedTool>& tools);

  // With no agent in the judged inventory to offer, one `needs_action` line that nothing is claimed
  // and how to change that, again only when that text changes; once one can be offered, one line.
  void note_offered(const std::vector<RunnerDetectedTool>& judged);

 private:
  executor::LogFunction log_;
  executor::LogFunction needs_action_;
  FolderJudge folders_;
  AgentJudge agent_;
  std::optional<std::string> folder_refusal_;  // the text last told
  Clock::time_point folder_told_;
  // The refused agents by protocol and path, with their refusals.
  std::map<std::pair<std::string, std::string>, executor::TrustRefusal> refused_;
  std::optional<std::string> nothing_offered_;  // the text last told
};

}  // namespace dravon::self_host
