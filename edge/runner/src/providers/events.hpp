#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"

// The normalised events of agent output and the builders that every decoder uses. The builders
// redact the agent texts they take and bound the short ones.
namespace dravon::providers::adapter {

struct Started {
  std::string session_id;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Model {
  std::string model;
  friend bool operator==(const Model&, const Model&) = default;
};
// A recognised line that carries nothing to report.
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
// Streamed text. `text` is masked on its own; a credential streamed in pieces ("api", "_key",
// "=", the value) only shows once the pieces are joined, so the agent's own text is kept as well
// when masking changed it, for the execution loop alone: it joins `joinable()` and masks the
// join. Events compare by what they show.
struct Output {
  Output() = default;
  explicit Output(std::string shown, std::optional<std::string> own = std::nullopt)
      : text(std::move(shown)), unmasked(std::move(own)) {}
  std::string text;
  std::optional<std::string> unmasked;
  [[nodiscard]] const std::string& joinable() const { return unmasked ? *unmasked : text; }
  friend bool operator==(const Output& a, const Output& b) { return a.text == b.text; }
};
struct Plan {
  std::string text;
  friend bool operator==(const Plan&, const Plan&) = default;
};
// As Output.
struct Thinking {
  Thinking() = default;
  explicit Thinking(std::string shown, std::optional<std::string> own = std::nullopt)
      : text(std::move(shown)), unmasked(std::move(own)) {}
  std::string text;
  std::optional<std::string> unmasked;
  [[nodiscard]] const std::string& joinable() const { return unmasked ? *unmasked : text; }
  friend bool operator==(const Thinking& a, const Thinking& b) { return a.text == b.text; }
};
struct ProgressSummary {
  std::string text;
  friend bool operator==(const ProgressSummary&, const ProgressSummary&) = default;
};
struct ToolCall {
  std::string tool;
  std::string input;
  // Workspace-relative files the call writes, when the agent names them in structured form.
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  std::string tool;
  std::string output;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
// An ACP agent asking the runner's guardrail about a tool call before it runs it.
struct ToolGuardrailCheck {
  std::string tool;
  std::string input;
  std::vector<std::string> paths;
  std::uint64_t request_id = 0;
  friend bool operator==(const ToolGuardrailCheck&, const ToolGuardrailCheck&) = default;
};
struct Usage {
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cost_micros = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct Approval {
  std::optional<std::uint64_t> request_id;
  std::string action;
  std::string target;
  std::vector<std::string> paths;
  std::optional<std::string> option_id;  // the agent's allow option (ACP)
  std::optional<json::Json> e10_fields;
  std::optional<json::Json> parameters;
  bool fresh_approval_required = false;
  bool human_approval_required = false;
  bool task_scoped = false;  // a platform operation of the run's own work item (bridge-verified)
  bool durable_checkpoint = false;
  friend bool operator==(const Approval&, const Approval&) = default;
};
enum class DeclaredOutcome : std::uint8_t {
  kSucceeded,
  kBlocked,
  kPartial,
  kFailed,
  kUnconfirmed,
};
struct TaskOutcome {
  DeclaredOutcome outcome = DeclaredOutcome::kUnconfirmed;
  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string code;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

// How the agent's last model turn ended, for an agent that prints no ending of its own and exits
// with status 0 even when its model call failed. The framework takes it out of the stream and
// keeps the last one: a failure in it makes that exit the failure.
struct TurnEnded {
  std::optional<Failed> failure;
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};

using ProviderEvent = std::variant<Started, Model, Ignored, Output, Plan, Thinking, ProgressSummary,
                                   ToolCall, ToolResult, ToolGuardrailCheck, Usage, Approval,
                                   TaskOutcome, Completed, Failed, TurnEnded>;

// Completed and Failed end a run's output.
[[nodiscard]] bool is_terminal(const ProviderEvent& event);

inline constexpr std::size_t kMaxMetadataBytes = 1024;
inline constexpr std::size_t kMaxStructuredPathBytes = 4096;

// One complete JSON value (a repeated key keeps its last value); InvalidOutput naming the error's
// category, line, column and the text's length otherwise.
[[nodiscard]] std::expected<json::Json, AdapterError> parsed_json(std::string_view line);

// Depth-first: an object's own member wins, then its members' values in ascending name order,
// then array elements in order.
[[nodiscard]] const json::Json* find_json_field(const json::Json& value, std::string_view key);

// The member as text: a boolean, a number's JSON text or a non-empty string.
[[nodiscard]] std::expected<std::string, AdapterError> json_required(std::string_view line,
                                                                     std::string_view key);
// The same over a line already parsed.
[[nodiscard]] std::expected<std::string, AdapterError> json_required_in(const json::Json& value,
                                                                        std::string_view key);

// The body of a JSON string literal, ready to stand between quotation marks.
[[nodiscard]] std::string json_escape(std::string_view text);
// The same for text placed in a stdin script: no launch placeholder can be spelled in it (the
// "_" that would start one is written as \u005f), so the agent reads the text unchanged.
[[nodiscard]] std::string json_escape_in_script(std::string_view text);

// The redacted value, refused above 1024 bytes (checked before redaction).
[[nodiscard]] std::expected<std::string, AdapterError> safe_metadata(std::string_view name,
                                                                     std::string_view value);

// At most `max_bytes`, cut back to a character boundary, no ellipsis.
[[nodiscard]] std::string truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);

[[nodiscard]] std::string safe_approval_target(std::string_view target);
[[nodiscard]] std::expected<std::string, AdapterError> safe_structured_file_path(
    std::string_view path);

[[nodiscard]] std::expected<ProviderEvent, AdapterError> started(std::string session_id);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> failed(std::string code,
                                                                std::string message);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> tool_call(std::string tool,
                                                                   std::string input);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> tool_call_with_structured_file_paths(
    std::string tool, std::string input, std::vector<std::string> paths);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> tool_result(std::string tool,
                                                                     std::string output);
[[nodiscard]] ProviderEvent output(std::string text);
[[nodiscard]] ProviderEvent plan(std::string text);
[[nodiscard]] ProviderEvent thinking(std::string text);
[[nodiscard]] ProviderEvent progress_summary(std::string text);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> approval(std::string action,
                                                                  std::string target);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> approval_with_id(std::string action,
                                                                          std::string target,
                                                                          std::uint64_t request_id);
[[nodiscard]] std::expected<ProviderEvent, AdapterError> approval_acp(
    std::string action, std::string target, std::uint64_t request_id,
    std::optional<std::string> option_id, std::vector<std::string> paths);
// A Usage event from a whole output line.
[[nodiscard]] std::expected<ProviderEvent, AdapterError> usage(std::string_view line);
// The same from a line already read.
[[nodiscard]] std::expected<ProviderEvent, AdapterError> usage_in(const json::Json& line);

struct UsageTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cost_micros = 0;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// Sums every Usage event, saturating.
[[nodiscard]] UsageTotals collect_usage(const std::vector<ProviderEvent>& events);

enum class ErrorClass : std::uint8_t {
  kAuthentication,
  kTimeout,
  kKilled,
  kParse,
  kOther,
};

struct ClassifiedError {
  ErrorClass error_class = ErrorClass::kOther;
  std::string text;  // the agent's standard error, redacted
};

[[nodiscard]] ClassifiedError classify_error(std::int32_t exit_code, std::string_view stderr_bytes);

}  // namespace dravon::providers::adapter
