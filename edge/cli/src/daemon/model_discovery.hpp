#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/discovery_processes.hpp"

// Which models an installed agent tool offers: one method per tool, the parsers of the tools that
// answer a one-shot command with text, the clean-up of the list, and the process-wide cache that
// later heartbeats report from.
namespace dravon::self_host {

inline constexpr std::size_t kModelIdMaxBytes = 240;
inline constexpr std::size_t kModelListMax = 512;

namespace discovery_text {
inline constexpr std::string_view kUnsupportedTool = "不支持的 CLI 协议";
inline constexpr std::string_view kExecutableMissing = "没有找到所选 CLI 可执行文件";
inline constexpr std::string_view kDvAgentInvalid = "本地 Agent 返回了无效的模型目录";
inline constexpr std::string_view kDvAgentNoCatalogue = "本地 Agent 没有返回模型目录";
inline constexpr std::string_view kClaudeNoCatalogue = "Claude Code 没有返回模型目录";
inline constexpr std::string_view kClaudeMalformed = "Claude Code 模型目录格式不正确";
inline constexpr std::string_view kClaudeNoModels = "Claude Code 没有返回可用模型";
inline constexpr std::string_view kOpenClawNoCatalogue = "OpenClaw 没有返回模型目录";
inline constexpr std::string_view kOpenClawMalformed = "OpenClaw 模型目录格式不正确";
}  // namespace discovery_text

// How a tool lists its models.
enum class ModelListing {
  kClaudeAnswer,  // the JSON answer to "/model"
  kCodeBuddyHelp,
  kCursorLines,  // "id - name" lines
  kAcp,
  kCodex,
  kOpenClawJson,
  kLineWords,  // the first word of each line, when it holds "/"
  kPiTable,
  kLines,  // one model per line
};

struct ModelListingRow {
  std::string_view tool;
  ModelListing listing;
  std::vector<std::string_view> arguments;  // after the executable (none for conversations)
  std::chrono::seconds limit{15};
};

// The listing of a tool that has a row of the tool inventory; nothing for any other name.
[[nodiscard]] std::optional<ModelListingRow> model_listing_row(std::string_view tool);

// The one entry point: the cleaned list, which is also stored in the cache (an empty list too),
// or the failure text; a failure leaves the cache alone. Once `stop` (when given) is set, the
// look-up or listing still running ends as at its limit.
[[nodiscard]] DiscoveredIds discover_cli_models(std::string_view tool,
                                                const std::atomic<bool>* stop = nullptr);

// The tool's executable through the inventory's look-up.
[[nodiscard]] DiscoveryText model_discovery_executable(std::string_view tool,
                                                       const std::atomic<bool>* stop = nullptr);

// The method of `row` run with a known executable; the list is not cleaned yet.
[[nodiscard]] DiscoveredIds discover_with_executable(const ModelListingRow& row,
                                                     const std::string& executable,
                                                     const std::atomic<bool>* stop = nullptr);

// Trimmed, 1 to 240 bytes, each once, at most 512, in the order first met.
[[nodiscard]] std::vector<std::string> unique_models(const std::vector<std::string>& list);

// Parsers of what the one-shot commands print.
[[nodiscard]] DiscoveredIds parse_claude_model_command(std::string_view text);
[[nodiscard]] std::vector<std::string> parse_codebuddy_help(std::string_view text);
[[nodiscard]] std::vector<std::string> parse_cursor_models(std::string_view text);
[[nodiscard]] std::vector<std::string> parse_line_models(std::string_view text);
[[nodiscard]] std::optional<std::string> parse_pi_model_line(std::string_view line);
[[nodiscard]] std::vector<std::string> parse_pi_models(std::string_view text);
[[nodiscard]] std::vector<std::string> parse_plain_lines(std::string_view text);
[[nodiscard]] DiscoveredIds parse_openclaw_models(std::string_view text);
[[nodiscard]] DiscoveredIds parse_dv_agent_catalog(std::string_view text);

}  // namespace dravon::self_host
