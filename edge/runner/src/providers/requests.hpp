#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"
#include "providers/mcp_servers.hpp"
#include "providers/provider_kind.hpp"
#include "sandbox/workspace.hpp"

// Validated provider settings and the two requests that start or resume an agent run, and the
// pieces of an agent's command line that the framework adds to a provider's own arguments.
namespace dravon::providers::adapter {

inline constexpr std::size_t kMaxModelBytes = 128;
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::uint32_t kMaxAgentSteps = 1'000'000;

struct ProviderConfig {
  std::string model;
  std::optional<std::string> endpoint;
  std::vector<McpServerConfig> mcp_servers;
  std::uint32_t agent_max_steps = 0;

  // Trims and checks the model and the endpoint.
  [[nodiscard]] static std::expected<ProviderConfig, AdapterError> create(
      std::string_view model, std::optional<std::string_view> endpoint);

  [[nodiscard]] std::expected<ProviderConfig, AdapterError> with_agent_max_steps(
      std::uint32_t steps) &&;

  // Replaces the server list after checking every server (see validate_mcp_servers).
  [[nodiscard]] std::expected<ProviderConfig, AdapterError> with_mcp_servers(
      std::vector<McpServerConfig> servers) &&;
};

// The prompt travels as one argument for most agents. Linux refuses an argument of 131072 bytes
// or more, counting its terminating NUL, so there the largest prompt is one byte shorter.
#ifdef __linux__
inline constexpr std::size_t kMaxPromptBytes = 131071;
#else
inline constexpr std::size_t kMaxPromptBytes = 131072;
#endif
// A prompt of `size` bytes over the limit, `which` ("启动" or "恢复") saying which one it is.
[[nodiscard]] AdapterError prompt_over_limit(std::string_view which, std::size_t size);
inline constexpr std::chrono::nanoseconds kDefaultRunTimeout = std::chrono::seconds(1800);
inline constexpr std::chrono::nanoseconds kMinRunTimeout = std::chrono::milliseconds(50);
inline constexpr std::chrono::nanoseconds kMaxRunTimeout = std::chrono::seconds(86400);

// Used when a resume carries no prompt of its own (270 bytes).
inline constexpr std::string_view kDefaultResumePrompt =
    "请继续执行未完成的任务。若上下文包含历史失败、上一轮连接中断、未生成文件或未上传附件，"
    "不要复述这些历史失败作为本轮结果；请从第一个未完成步骤继续，完成必要工具调用、验证和文件"
    "交付。";

struct StartRequest {
  std::string execution_id;
  std::string prompt;  // as given, untrimmed
  ProviderConfig config;
  Detection detection;
  sandbox::PreparedWorkspace workspace;
  // Absent: the run has no time limit at all.
  std::optional<std::chrono::nanoseconds> timeout = kDefaultRunTimeout;

  [[nodiscard]] static std::expected<StartRequest, AdapterError> create(
      std::string execution_id, std::string prompt, ProviderConfig config, Detection detection,
      sandbox::PreparedWorkspace workspace);

  // Clamped to 50 ms .. 86400 s.
  [[nodiscard]] StartRequest with_timeout(std::chrono::nanoseconds timeout) &&;
  [[nodiscard]] StartRequest without_timeout() &&;
};

struct ResumeRequest {
  std::string execution_id;
  std::string session_id;  // the agent's own session id
  ProviderConfig config;
  Detection detection;
  sandbox::PreparedWorkspace workspace;
  std::optional<std::string> resume_prompt;
  // Absent: the run has no time limit at all.
  std::optional<std::chrono::nanoseconds> timeout = kDefaultRunTimeout;

  [[nodiscard]] static std::expected<ResumeRequest, AdapterError> create(
      std::string execution_id, std::string session_id, ProviderConfig config, Detection detection,
      sandbox::PreparedWorkspace workspace);

  [[nodiscard]] ResumeRequest with_timeout(std::chrono::nanoseconds timeout) &&;
  [[nodiscard]] ResumeRequest without_timeout() &&;
  // A prompt that is only white space leaves the request as it was.
  [[nodiscard]] ResumeRequest with_resume_prompt(std::string prompt) &&;

  // The resume prompt, or the default one.
  [[nodiscard]] std::string_view prompt_text() const;
};

// 1 to 160 bytes of ASCII letters, digits, '.', '_' and '-'.
[[nodiscard]] std::expected<void, AdapterError> validate_id(std::string_view id);

// The standard-input builders that hand over the prompt unchanged.
[[nodiscard]] std::string raw_prompt(std::string_view prompt, std::string_view execution_id);
[[nodiscard]] std::string raw_resume_prompt(std::string_view session_id,
                                            std::string_view execution_id, std::string_view prompt);

// "--max-steps <steps>" for the DV agent; nothing for the others.
void inject_agent_max_steps(ProviderKind kind, std::vector<std::string> &arguments,
                            std::uint32_t steps);

// Absent flag: nothing; empty flag: the prompt as a positional argument; else flag and prompt.
void inject_prompt_argument(std::optional<std::string_view> flag,
                            std::vector<std::string> &arguments, std::string_view prompt);

// The per-run session file name inside a workspace.
[[nodiscard]] std::string session_log_file_name(std::string_view execution_id);

// With a flag: replaces whatever is at the workspace's session file path (a link is removed, never
// followed) with a new empty file, appends the flag and the path, and returns the path as the run's
// one per-run file. Without a flag: nothing.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, AdapterError>
inject_session_log_argument(std::optional<std::string_view> flag,
                            std::vector<std::string> &arguments,
                            const std::filesystem::path &workspace_directory,
                            std::string_view execution_id);

}  // namespace dravon::providers::adapter
