#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/json.hpp"

// The child-process side of model discovery: one-shot listing commands under a time-out, and the
// two short JSON-RPC conversations (ACP agents and the Codex app server) that ask for a catalogue.
namespace dravon::self_host {

// A failure of discovery: the text the platform is shown, passed on unchanged.
using DiscoveryText = std::expected<std::string, std::string>;
using DiscoveredIds = std::expected<std::vector<std::string>, std::string>;

inline constexpr std::size_t kCommandOutputChars = 2'000'000;
// What one stream of a one-shot command may fill; the rest is read and dropped.
inline constexpr std::size_t kCommandOutputKeep = 8'000'000;
// Conversation lines longer than this are read and dropped like any other unreadable line.
inline constexpr std::size_t kConversationLineKeep = 8'000'000;
inline constexpr std::chrono::seconds kAcpAnswerWait{12};
inline constexpr std::chrono::seconds kCodexInitializeWait{8};
inline constexpr std::chrono::seconds kCodexPageWait{12};
inline constexpr std::int64_t kCodexLastPageRequest = 9;

namespace discovery_text {
inline constexpr std::string_view kStartFailed = "无法启动 CLI 模型发现";
inline constexpr std::string_view kReadFailed = "无法读取 CLI 模型目录";
inline constexpr std::string_view kTimedOut = "CLI 模型发现超时";
inline constexpr std::string_view kTempDirFailed = "无法创建模型发现临时目录";
inline constexpr std::string_view kAcpInputMissing = "CLI 模型发现输入不可用";
inline constexpr std::string_view kAcpOutputMissing = "CLI 模型发现输出不可用";
inline constexpr std::string_view kAcpWriteFailed = "无法发送 CLI 模型发现请求";
inline constexpr std::string_view kAcpNoCatalogue = "CLI 没有返回模型目录";
inline constexpr std::string_view kCodexStartFailed = "无法启动 Codex 模型发现";
inline constexpr std::string_view kCodexInputMissing = "Codex 模型发现输入不可用";
inline constexpr std::string_view kCodexOutputMissing = "Codex 模型发现输出不可用";
inline constexpr std::string_view kCodexInitializeWriteFailed = "无法初始化 Codex 模型发现";
inline constexpr std::string_view kCodexInitializeTimedOut = "Codex 模型发现初始化超时";
inline constexpr std::string_view kCodexInitializeFailed = "Codex 初始化失败";
inline constexpr std::string_view kCodexInitializedWriteFailed = "无法完成 Codex 模型发现初始化";
inline constexpr std::string_view kCodexPageWriteFailed = "无法发送 Codex 模型发现请求";
inline constexpr std::string_view kCodexNoCatalogue = "Codex 没有返回模型目录";
inline constexpr std::string_view kCodexPageMismatch = "Codex 模型目录响应与请求不匹配";
inline constexpr std::string_view kCodexPageFailed = "Codex 模型发现失败";
inline constexpr std::string_view kCodexPageMalformed = "Codex 模型目录格式不正确";
inline constexpr std::string_view kCodexTooManyPages = "Codex 模型目录分页过多，已停止发现";
}  // namespace discovery_text

// Runs the command with standard input from the null device, as the leader of a new group, both
// pipes read while it runs. The text is standard output, or standard error when standard output
// is blank, invalid UTF-8 replaced, cut to 2,000,000 characters; the exit status is not looked
// at. At the time-out the whole group is killed, and so it is once `stop` (when given) is set.
[[nodiscard]] DiscoveryText command_output_from(ChildCommand command,
                                                std::chrono::milliseconds limit,
                                                const std::atomic<bool>* stop = nullptr);

// SIGTERM to the group the child leads and SIGKILL to the child; no wait, no failure.
void terminate_child_tree(ChildProcess& child);

// The catalogue of an ACP agent ("--acp" for GEMINI and GITHUB_COPILOT_CLI, "acp" otherwise),
// asked in a fresh temporary directory that is removed afterwards. In both conversations a stop
// (when given) ends the wait for an answer as its time-out would.
[[nodiscard]] DiscoveredIds discover_acp_models(std::string_view tool,
                                                const std::string& executable,
                                                std::chrono::milliseconds wait = kAcpAnswerWait,
                                                const std::atomic<bool>* stop = nullptr);

// The catalogue of the Codex app server, page by page (at most eight).
struct CodexWaits {
  std::chrono::milliseconds initialize = kCodexInitializeWait;
  std::chrono::milliseconds page = kCodexPageWait;
};
[[nodiscard]] DiscoveredIds discover_codex_models(const std::string& executable,
                                                  CodexWaits waits = {},
                                                  const std::atomic<bool>* stop = nullptr);

// The written lines of the conversations, line feed included.
[[nodiscard]] std::string acp_initialize_line();
[[nodiscard]] std::string acp_session_line(std::string_view directory);
[[nodiscard]] std::string codex_initialize_line();
[[nodiscard]] std::string codex_initialized_line();
[[nodiscard]] std::string codex_page_line(std::int64_t request_id,
                                          const std::optional<std::string>& cursor);

// The model ids of the answer to "session/new"; empty when it carries none (an error answer).
[[nodiscard]] std::vector<std::string> acp_session_models(const json::Json& message);

struct CodexPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_cursor;
};
struct CodexPageOutcome {
  std::int64_t request_id = 0;
  std::expected<CodexPage, std::string> page;
};
// Nothing when the message does not answer `request_id`.
[[nodiscard]] std::optional<CodexPageOutcome> parse_codex_model_page(const json::Json& message,
                                                                     std::int64_t request_id);
// The answer's own non-blank error message, else the fallback.
[[nodiscard]] std::string codex_response_error(const json::Json& message,
                                               std::string_view fallback);

}  // namespace dravon::self_host
