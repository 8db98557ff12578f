/*
 * Decides whether claims may go ahead and which agents they offer, and logs when that state
 * changes or a folder warning falls due. judge_agents marks the refused agents and rebuilds
 * refused_, which note_offered then reads to word its message, so on each cycle the judging must
 * come first. The stored texts and refusals are what the next call is compared with, and nothing
 * here locks them.
 */
#include "daemon/claim_gate.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text_forms.hpp"

namespace dravon::self_host {
namespace {

constexpr std::string_view kUnavailable = "UNAVAILABLE";

std::string agent_named(const RunnerDetectedTool& tool) {
  return "提供商 " + tool.protocol + "（" + text_forms::shown_text(tool.executablePath) + "）";
}

}  // namespace

ClaimGate::ClaimGate(executor::LogFunction log, executor::LogFunction needs_action,
                     FolderJudge folders, AgentJudge agent)
    : log_(std::move(log)),
      needs_action_(std::move(needs_action)),
      folders_(std::move(folders)),
      agent_(std::move(agent)) {}

bool ClaimGate::folders_allow(Clock::time_point now) {
  const Result<void> judged = folders_();
  if (judged) {
    if (folder_refusal_) log_("执行认领已恢复：运行器的目录已修复，本机将继续认领工作项");
    folder_refusal_.reset();
    return true;
  }
  std::string text =
      "执行认领已暂停，目录修复后自动恢复：" + judged.error().code + "：" + judged.error().message;
  // An unset folder_refusal_ differs from any text, so a first refusal is told at once. The same
  // refusal told at second 0 stays quiet at 59 and is told again at 60.
  if (text != folder_refusal_ || now - folder_told_ >= kFolderWarningRepeat) {
    needs_action_(text);
    folder_told_ = now;
  }
  folder_refusal_ = std::move(text);
  return false;
}

std::vector<RunnerDetectedTool> ClaimGate::judge_agents(
    const std::vector<RunnerDetectedTool>& tools) {
  std::vector<RunnerDetectedTool> judged = tools;
  decltype(refused_) refused;
  for (RunnerDetectedTool& tool : judged) {
    // An agent that arrives UNAVAILABLE is not judged and does not enter refused, so an earlier
    // refusal of it is forgotten here without a recovery line.
    if (tool.health == kUnavailable) continue;
    auto key = std::make_pair(tool.protocol, tool.executablePath);
    const auto earlier = refused_.find(key);
    auto refusal = agent_({tool.protocol, tool.executablePath, tool.version});
    if (!refusal) {
      if (earlier != refused_.end()) log_(agent_named(tool) + "已通过受信检查，认领将提供它");
      continue;
    }
    if (earlier == refused_.end() || earlier->second != *refusal) {
      needs_action_(agent_named(tool) + "未通过受信检查，认领不提供它，心跳报告其为 UNAVAILABLE：" +
                    refusal->text());
    }
    tool.health = std::string(kUnavailable);
    refused.emplace(std::move(key), std::move(*refusal));
  }
  // An agent gone from the inventory is forgotten: found again, it is told again.
  refused_ = std::move(refused);
  return judged;
}

void ClaimGate::note_offered(const std::vector<RunnerDetectedTool>& judged) {
  const bool any = std::any_of(judged.begin(), judged.end(), [](const RunnerDetectedTool& tool) {
    return tool.health != kUnavailable;
  });
  if (any) {
    if (nothing_offered_) log_("执行认领已恢复：已有可提供的智能体，本机将继续认领工作项");
    nothing_offered_.reset();
    return;
  }
  std::string text = "本机没有可提供给认领的智能体：";
  if (refused_.empty()) {
    text +=
        "未发现任何智能体，在发现智能体之前不认领任何工作项；修复：安装受支持的智能体命令行工具"
        "（如 claude、codex），使其可在 PATH 中找到，任务 Worker 每分钟重新查找一次";
  } else {
    std::string names;
    // Agents can share a fix: two refusals with the same fix add two names to the text but the fix
    // once, in the map's order of protocol and path.
    std::set<std::string> fixes;
    std::string fix;
    for (const auto& [key, refusal] : refused_) {
      names += (names.empty() ? "" : "、") + key.first;
      if (!refusal.fix.empty() && fixes.insert(refusal.fix).second) {
        fix += (fix.empty() ? "" : "；") + refusal.fix;
      }
    }
    text += names + " 未通过受信检查，在有智能体通过之前不认领任何工作项；修复：" +
            (fix.empty() ? "按上文各提供商的警告处理" : fix) + "，修复后自动恢复认领";
  }
  if (text != nothing_offered_) needs_action_(text);
  nothing_offered_ = std::move(text);
}

}  // namespace dravon::self_host
