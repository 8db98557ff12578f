/*
 * Builds the validated configuration and the start or resume requests for a provider run, and
 * turns parts of them into command-line arguments. The create functions return an AdapterError at
 * the first failed check, so a request they produce has well-formed ids and a detected executable
 * with a version. The rvalue-qualified with_ and without_ steps then consume the object and hand
 * it back, so they chain on a temporary or a moved value. The inject_ helpers append to the
 * caller's argument vector, so the order of calls sets the order of arguments. Only the session
 * log helper touches the file system.
 */
#include "providers/requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/private_dir.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

namespace {

constexpr std::size_t kMaxIdBytes = 160;

// The available flag alone is not enough: a path and a non-empty version must be present too.
std::expected<void, AdapterError> require_detected(const Detection& detection) {
  if (!detection.available || !detection.path || !detection.version || detection.version->empty()) {
    return std::unexpected(AdapterError::invalid_config("提供商未检测到可执行文件或版本"));
  }
  return {};
}

// Out-of-range limits are pulled to the nearest bound instead of being rejected, so zero or a
// negative duration becomes kMinRunTimeout.
std::chrono::nanoseconds clamp_timeout(std::chrono::nanoseconds timeout) {
  if (timeout <= kMinRunTimeout) return kMinRunTimeout;
  if (timeout > kMaxRunTimeout) return kMaxRunTimeout;
  return timeout;
}

}  // namespace

std::expected<ProviderConfig, AdapterError> ProviderConfig::create(
    std::string_view model, std::optional<std::string_view> endpoint) {
  // Limits are checked on the trimmed text, and that is also what gets stored, so surrounding
  // whitespace neither counts nor survives.
  const std::string_view trimmed_model = utf8::trim(model);
  if (trimmed_model.empty() || trimmed_model.size() > kMaxModelBytes ||
      !free_of_controls(trimmed_model)) {
    return std::unexpected(AdapterError::invalid_config("模型名称无效"));
  }
  ProviderConfig config;
  config.model = std::string(trimmed_model);
  if (endpoint) {
    const std::string_view trimmed = utf8::trim(*endpoint);
    const bool scheme_ok = trimmed.starts_with("https://") || trimmed.starts_with("http://");
    if (trimmed.empty() || trimmed.size() > kMaxEndpointBytes || !free_of_controls(trimmed) ||
        !scheme_ok || trimmed.find('@') != std::string_view::npos) {
      return std::unexpected(AdapterError::invalid_config("自定义端点必须使用无凭据 HTTP(S)"));
    }
    config.endpoint = std::string(trimmed);
  }
  return config;
}

std::expected<ProviderConfig, AdapterError> ProviderConfig::with_agent_max_steps(
    std::uint32_t steps) && {
  // Zero passes; only values above kMaxAgentSteps fail, and then the config is left unmodified.
  if (steps > kMaxAgentSteps) {
    return std::unexpected(AdapterError::invalid_config("智能体最大步数无效"));
  }
  agent_max_steps = steps;
  return std::move(*this);
}

std::expected<ProviderConfig, AdapterError> ProviderConfig::with_mcp_servers(
    std::vector<McpServerConfig> servers) && {
  // Validation comes before the move, so a rejected list never replaces the servers already set.
  if (auto ok = validate_mcp_servers(servers); !ok) return std::unexpected(ok.error());
  mcp_servers = std::move(servers);
  return std::move(*this);
}

// Accepts 1 to 160 bytes of ASCII letters, digits, '.', '_' and '-'. With no '/' possible, an
// execution id stays within one path component when session_log_file_name builds on it.
std::expected<void, AdapterError> validate_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIdBytes;
  for (const char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) return std::unexpected(AdapterError::invalid_request("标识符无效"));
  return {};
}

AdapterError prompt_over_limit(std::string_view which, std::size_t size) {
  return AdapterError::invalid_request(std::string(which) + "提示词超过字节上限（实际 " +
                                       std::to_string(size) + " 字节，上限 " +
                                       std::to_string(kMaxPromptBytes) + " 字节）");
}

std::expected<StartRequest, AdapterError> StartRequest::create(
    std::string execution_id, std::string prompt, ProviderConfig config, Detection detection,
    sandbox::PreparedWorkspace workspace) {
  if (auto ok = validate_id(execution_id); !ok) return std::unexpected(ok.error());
  // Trimming only decides whether the prompt is blank. The prompt is stored untrimmed, and its
  // whitespace counts towards the byte limit below.
  if (utf8::trim(prompt).empty()) {
    return std::unexpected(AdapterError::invalid_request("启动提示词不能为空"));
  }
  if (prompt.size() > kMaxPromptBytes)
    return std::unexpected(prompt_over_limit("启动", prompt.size()));
  if (auto ok = require_detected(detection); !ok) return std::unexpected(ok.error());
  // Aggregate initialisation goes by position, so these values must follow the field order of the
  // struct.
  return StartRequest{std::move(execution_id), std::move(prompt),    std::move(config),
                      std::move(detection),    std::move(workspace), kDefaultRunTimeout};
}

StartRequest StartRequest::with_timeout(std::chrono::nanoseconds limit) && {
  timeout = clamp_timeout(limit);
  return std::move(*this);
}

StartRequest StartRequest::without_timeout() && {
  // An empty timeout means no limit, which differs from a zero limit: with_timeout would raise
  // that to the minimum.
  timeout.reset();
  return std::move(*this);
}

std::expected<ResumeRequest, AdapterError> ResumeRequest::create(
    std::string execution_id, std::string session_id, ProviderConfig config, Detection detection,
    sandbox::PreparedWorkspace workspace) {
  if (auto ok = validate_id(execution_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_id(session_id); !ok) return std::unexpected(ok.error());
  if (auto ok = require_detected(detection); !ok) return std::unexpected(ok.error());
  // The nullopt leaves resume_prompt unset, so prompt_text falls back to kDefaultResumePrompt
  // until a prompt is supplied.
  return ResumeRequest{std::move(execution_id), std::move(session_id), std::move(config),
                       std::move(detection),    std::move(workspace),  std::nullopt,
                       kDefaultRunTimeout};
}

ResumeRequest ResumeRequest::with_timeout(std::chrono::nanoseconds limit) && {
  timeout = clamp_timeout(limit);
  return std::move(*this);
}

ResumeRequest ResumeRequest::without_timeout() && {
  timeout.reset();
  return std::move(*this);
}

ResumeRequest ResumeRequest::with_resume_prompt(std::string prompt) && {
  // A blank prompt is ignored without an error, and whatever was set before stays in force.
  if (!utf8::trim(prompt).empty()) resume_prompt = std::move(prompt);
  return std::move(*this);
}

// The view may point into this request, so it must not outlive the request or a change to
// resume_prompt.
std::string_view ResumeRequest::prompt_text() const {
  return resume_prompt ? std::string_view(*resume_prompt) : kDefaultResumePrompt;
}

std::string raw_prompt(std::string_view prompt, std::string_view) { return std::string(prompt); }

std::string raw_resume_prompt(std::string_view, std::string_view, std::string_view prompt) {
  return std::string(prompt);
}

// Other provider kinds leave the arguments untouched. For kDvAgent, 40 steps append "--max-steps"
// and "40" as two separate arguments.
void inject_agent_max_steps(ProviderKind kind, std::vector<std::string>& arguments,
                            std::uint32_t steps) {
  if (kind != ProviderKind::kDvAgent) return;
  arguments.emplace_back("--max-steps");
  arguments.push_back(std::to_string(steps));
}

// The flag has three states: absent adds nothing, empty adds the prompt as a bare positional
// argument, and "-p" adds "-p" followed by the prompt.
void inject_prompt_argument(std::optional<std::string_view> flag,
                            std::vector<std::string>& arguments, std::string_view prompt) {
  if (!flag) return;
  if (!flag->empty()) arguments.emplace_back(*flag);
  arguments.emplace_back(prompt);
}

std::string session_log_file_name(std::string_view execution_id) {
  return ".dravon-session-" + std::string(execution_id) + ".json";
}

// Clears whatever an earlier run left at the log path, creates an empty file there and appends the
// flag with its path. The returned list holds the created path, or is empty when there is no flag;
// on failure the arguments are unchanged.
std::expected<std::vector<std::filesystem::path>, AdapterError> inject_session_log_argument(
    std::optional<std::string_view> flag, std::vector<std::string>& arguments,
    const std::filesystem::path& workspace_directory, std::string_view execution_id) {
  if (!flag) return std::vector<std::filesystem::path>{};
  const std::filesystem::path path = workspace_directory / session_log_file_name(execution_id);
  // unlink removes a file or a link itself; rmdir handles a directory left at the name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Saved at once because later calls may overwrite errno.
    const int unlink_error = errno;
    // These are the codes unlink can give for a directory: EISDIR on Linux, EPERM under POSIX. The
    // rmdir below removes only an empty directory, so one with contents ends in an error and keeps
    // them.
    if (unlink_error != EISDIR && unlink_error != EPERM) {
      return std::unexpected(io_execution("清理旧会话日志失败", unlink_error));
    }
    if (::rmdir(path.c_str()) != 0)
      return std::unexpected(io_execution("清理旧会话日志失败", errno));
  }
  // O_NOFOLLOW: a link planted after the removal fails the creation rather than being followed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     private_dir::kFileMode));
  if (!fd) return std::unexpected(io_execution("创建提供商会话日志失败", errno));
  // Only the file's existence matters here; the descriptor is closed and the path alone is passed
  // on.
  fd.reset();
  arguments.emplace_back(*flag);
  arguments.push_back(lossy_utf8(path.native()));
  // Returns the native path, not the converted text used for the argument, so it still names the
  // exact file.
  return std::vector<std::filesystem::path>{path};
}

}  // namespace dravon::providers::adapter
