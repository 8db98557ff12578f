// The small decisions of an attempt's start: which adapter a claim names, whether its spec version
// fits the runner, the tool label, how a refused start or resume reads, and the resume prompt of a
// restored wait.
#include "execution/start.hpp"

#include <gtest/gtest.h>

#include "execution/probe_record.hpp"
#include "providers/requests.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::AdapterError;
using providers::adapter::Detection;
using providers::adapter::ProviderKind;

std::string describe_start(const std::expected<void, RunFailure>& result) {
  return result ? "ok" : result.error().code + "|" + result.error().message;
}

TEST(SelectAdapter, ComparesClaimNamesWithoutCaseDashesOrUnderscores) {
  ProviderAdapters adapters;
  std::vector<std::unique_ptr<providers::adapter::SharedAdapter>> records;
  for (const ProviderKind kind : {ProviderKind::kClaudeCode, ProviderKind::kKiroCli,
                                  ProviderKind::kCopilotCli, ProviderKind::kDvAgent}) {
    adapters.push_back(
        std::make_unique<providers::adapter::SharedProviderAdapter>(probe::record(kind)));
  }
  struct Case {
    std::string_view provider;
    std::optional<ProviderKind> selected;
  };
  const std::vector<Case> cases = {
      {"CLAUDE_CODE", ProviderKind::kClaudeCode},
      {"claude-code", ProviderKind::kClaudeCode},
      {"Claude_Code", ProviderKind::kClaudeCode},
      {"CLAUDECODE", ProviderKind::kClaudeCode},
      {"-c-l-a-u-d-e-c-o-d-e-", ProviderKind::kClaudeCode},
      {"Kiro-CLI", ProviderKind::kKiroCli},
      {"github_copilot_cli", ProviderKind::kCopilotCli},
      {"copilot", std::nullopt},
      {"dv-agent", ProviderKind::kDvAgent},
      {"CODEX", std::nullopt},
      {"", std::nullopt},
      {"-_-", std::nullopt},
      {"CLAUDE CODE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const auto* adapter = select_adapter(adapters, c.provider);
    ASSERT_EQ(adapter != nullptr, c.selected.has_value());
    if (adapter != nullptr) {
      EXPECT_EQ(adapter->kind(), *c.selected);
    }
  }
  EXPECT_EQ(select_adapter({}, "CLAUDE_CODE"), nullptr);
}

TEST(SpecVersionPreflight, TheMessageSaysWhatArrived) {
  const std::string v1_under_v2 =
      "SECURITY_POLICY_REJECTED|Requester V2 Runtime 收到 V1 或缺失 specVersion 的 Claim，"
      "已在本地启动前拒绝";
  const std::string v2_not_expected =
      "SECURITY_POLICY_REJECTED|Runner 未启用 Requester V2 Runtime，收到 V2 specVersion 的 "
      "Claim，已在本地启动前拒绝";
  struct Case {
    std::uint8_t requirement;
    bool claim_v2;
    std::string result;
  };
  const std::vector<Case> cases = {
      {kV2Unset, false, "ok"},       {kV2Unset, true, "ok"},
      {kV2Required, true, "ok"},     {kV2Required, false, v1_under_v2},
      {kV2NotExpected, false, "ok"}, {kV2NotExpected, true, v2_not_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requirement) + (c.claim_v2 ? " V2" : " V1"));
    const auto result = required_spec_version_preflight(c.requirement, c.claim_v2);
    EXPECT_EQ(describe_start(result), c.result);
    if (!result) {
      EXPECT_TRUE(result.error().reportable);
    }
  }
}

TEST(TrustedToolVersion, LabelsThePathWithTheVersion) {
  Detection detection;
  detection.path = "/opt/agents/claude";
  detection.version = "2.1.0";
  EXPECT_EQ(trusted_tool_version(detection, "CLAUDE_CODE").value(), "/opt/agents/claude@2.1.0");
  detection.version.reset();
  EXPECT_EQ(trusted_tool_version(detection, "CLAUDE_CODE").value(), "/opt/agents/claude@unknown");
  for (const std::optional<std::filesystem::path>& path :
       {std::optional<std::filesystem::path>(),
        std::optional<std::filesystem::path>("/opt/\xff")}) {
    detection.path = path;
    const auto label = trusted_tool_version(detection, "claude-code");
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error(),
              RunFailure::create("RUNTIME_EXECUTABLE_MISSING", "claude-code 可执行文件路径无效"));
  }
}

TEST(ProviderPreparationFailure, KeepsTheAdapterCodeOfACapabilityBoundary) {
  struct Case {
    AdapterError error;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {AdapterError::workspace_provenance("工作区已被替换"), "WORKSPACE_PATH_UNVERIFIABLE",
       "提供商进程启动失败：工作区已被替换"},
      {AdapterError::local_capability_boundary("LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE",
                                               "无沙箱"),
       "LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE", "提供商进程启动失败：无沙箱"},
      {AdapterError::invalid_config("坏配置"), "RUNTIME_PREPARATION_FAILED",
       "提供商进程启动失败：" + AdapterError::invalid_config("坏配置").text()},
      {AdapterError::output_limit(), "RUNTIME_PREPARATION_FAILED",
       "提供商进程启动失败：OutputLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(provider_preparation_failure("提供商进程启动失败", c.error),
              RunFailure::create(c.code, c.message));
  }
}

TEST(HumanCheckpointResumePrompt, TheApprovalMarkerWinsOverTheHumanOne) {
  const std::string approval =
      "请从已保存的审批工具继续，使用原工具参数并保留所有已完成操作。\n\nP";
  const std::string human =
      "请从人工等待处继续，保留已完成操作，根据用户本轮回复继续任务，并遵守原有执行权限与工具边界。"
      "\n\nP";
  struct Case {
    std::string brief;
    std::optional<std::string> prompt;
  };
  const std::vector<Case> cases = {
      {"修复登录", std::nullopt},
      {"前文【已持久化人工等待恢复】后文", human},
      {"【已持久化审批等待恢复】", approval},
      {"【已持久化人工等待恢复】【已持久化审批等待恢复】", approval},
      {"【已持久化人工等待】", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brief);
    EXPECT_EQ(human_checkpoint_resume_prompt(c.brief, "P"), c.prompt);
  }
}

}  // namespace
}  // namespace dravon::execution_loop
