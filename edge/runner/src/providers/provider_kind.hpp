#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dravon::providers::adapter {

// The agents the runner can drive. The values are part of the protocol; keep the order.
enum class ProviderKind : std::uint8_t {
  kDvAgent = 0,
  kClaudeCode = 1,
  kCodeBuddy = 2,
  kCodex = 3,
  kCursorAgent = 4,
  kGemini = 5,
  kCopilotCli = 6,
  kHermes = 7,
  kKimi = 8,
  kKiroCli = 9,
  kOpenClaw = 10,
  kOpenCode = 11,
  kPi = 12,
  kAntigravity = 13,
};

// The three names of a kind are independent facts: none is derived from another.
struct ProviderKindNames {
  ProviderKind kind;
  std::string_view text;        // the text form, "CopilotCli"
  std::string_view upper_name;  // the claim and inventory name, "GITHUB_COPILOT_CLI"
  std::string_view executable;  // the file name detection looks for, "copilot"
};

inline constexpr std::array<ProviderKindNames, 14> kProviderKinds = {{
    {ProviderKind::kDvAgent, "DvAgent", "DV_AGENT", "dravon"},
    {ProviderKind::kClaudeCode, "ClaudeCode", "CLAUDE_CODE", "claude"},
    {ProviderKind::kCodeBuddy, "CodeBuddy", "CODEBUDDY", "codebuddy"},
    {ProviderKind::kCodex, "Codex", "CODEX", "codex"},
    {ProviderKind::kCursorAgent, "CursorAgent", "CURSOR_AGENT", "cursor-agent"},
    {ProviderKind::kGemini, "Gemini", "GEMINI", "gemini"},
    {ProviderKind::kCopilotCli, "CopilotCli", "GITHUB_COPILOT_CLI", "copilot"},
    {ProviderKind::kHermes, "Hermes", "HERMES", "hermes"},
    {ProviderKind::kKimi, "Kimi", "KIMI", "kimi"},
    {ProviderKind::kKiroCli, "KiroCli", "KIRO_CLI", "kiro-cli"},
    {ProviderKind::kOpenClaw, "OpenClaw", "OPENCLAW", "openclaw"},
    {ProviderKind::kOpenCode, "OpenCode", "OPENCODE", "opencode"},
    {ProviderKind::kPi, "Pi", "PI", "pi"},
    {ProviderKind::kAntigravity, "Antigravity", "ANTIGRAVITY", "agy"},
}};

[[nodiscard]] constexpr const ProviderKindNames& provider_kind_names(ProviderKind kind) {
  return kProviderKinds[static_cast<std::size_t>(kind)];
}

static_assert([] {
  for (std::size_t i = 0; i < kProviderKinds.size(); ++i) {
    if (static_cast<std::size_t>(kProviderKinds[i].kind) != i) return false;
  }
  return true;
}());

// Agents whose standard input carries a JSON-RPC conversation.
[[nodiscard]] constexpr bool is_json_rpc_kind(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kDvAgent:
    case ProviderKind::kCodex:
    case ProviderKind::kHermes:
    case ProviderKind::kKimi:
    case ProviderKind::kKiroCli:
    case ProviderKind::kOpenClaw:
      return true;
    default:
      return false;
  }
}

}  // namespace dravon::providers::adapter
