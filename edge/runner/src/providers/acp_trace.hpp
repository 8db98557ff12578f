#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Decoding of the ACP agents' JSON-RPC lines into events, and the readers and renderers it uses.
// Everything here is a pure function of its arguments.
namespace dravon::providers::acp_trace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using Keys = std::initializer_list<std::string_view>;

inline constexpr std::size_t kMaxToolNameChars = 128;
inline constexpr std::size_t kMaxMessageChars = 512;
inline constexpr std::size_t kMaxPayloadChars = 4000;
inline constexpr std::size_t kMaxContinuationIdBytes = 512;
inline constexpr std::size_t kMaxE10FieldsBytes = 65536;

// The events of one output line, or InvalidOutput (then the line yields nothing).
[[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> decode_line(
    std::string_view line, std::string_view failure_code);
// The same for a line already read.
[[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> decode_message(
    const json::Json& message, std::string_view failure_code);

// The "session/update" step of `decode_line`: `params` is the message's parameters.
[[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> decode_update(
    const json::Json& params, std::string_view failure_code);

// "session/update", "session.update" and "sessionUpdate" all become "session_update".
[[nodiscard]] std::string normalize_tag(std::string_view tag);

// The first non-empty string member among `keys`.
[[nodiscard]] std::optional<std::string> text_at(const json::Json& value, Keys keys);
[[nodiscard]] std::expected<std::string, AdapterError> required_text(const json::Json& value,
                                                                     Keys keys);

[[nodiscard]] std::string bounded(std::string_view text);
[[nodiscard]] std::string bounded_payload(std::string_view text);
[[nodiscard]] std::string bounded_tool_name(std::string_view text);

// The tool name the agent declared in its own metadata, trimmed.
[[nodiscard]] std::expected<std::optional<std::string>, AdapterError> dravon_tool_name(
    const json::Json& tool_call);
[[nodiscard]] std::expected<std::string, AdapterError> tool_name(const json::Json& tool_call);

[[nodiscard]] std::optional<std::string> public_content_text(const json::Json& value);
[[nodiscard]] std::optional<std::string> display_tool_content(const json::Json& value);
[[nodiscard]] std::optional<std::string> tool_payload(const json::Json& value, Keys keys);
[[nodiscard]] std::optional<std::string> tool_call_detail(std::string_view tool_name,
                                                          const json::Json& tool_call);
[[nodiscard]] bool is_acp_file_write_tool(std::string_view tool_name);

[[nodiscard]] std::vector<std::string> acp_structured_file_paths(const json::Json& tool_call);
void collect_structured_file_paths(const json::Json& value, std::set<std::string>& paths);
[[nodiscard]] std::vector<std::string> workspace_edit_paths(const json::Json& params);
[[nodiscard]] std::optional<std::string> permission_option_id(const json::Json& params,
                                                              std::string_view wanted_kind);

[[nodiscard]] std::expected<bool, AdapterError> is_public_progress_summary(
    const json::Json& update);

// A Usage event, none when every counter is zero.
[[nodiscard]] std::expected<std::optional<ProviderEvent>, AdapterError> decode_usage(
    const json::Json& value);
// The cache-write counter of a usage object.
[[nodiscard]] std::expected<std::uint64_t, AdapterError> optional_u64(const json::Json& usage);

[[nodiscard]] std::optional<std::string> render_plan(const json::Json& entry);

// The answer to the prompt request: [Usage], [TaskOutcome], then Completed or Failed.
[[nodiscard]] std::expected<std::vector<ProviderEvent>, AdapterError> decode_prompt_response(
    const json::Json& message, std::string_view failure_code);

}  // namespace dravon::providers::acp_trace
