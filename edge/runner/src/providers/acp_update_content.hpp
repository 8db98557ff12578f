#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp_fields.hpp"

// What the ACP agents' session updates carry, read and rendered: message texts, plan entries, tool
// names, tool inputs and outputs, and the files a tool call writes.
namespace dravon::providers::acp_trace {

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

[[nodiscard]] std::expected<bool, AdapterError> is_public_progress_summary(
    const json::Json& update);

[[nodiscard]] std::optional<std::string> render_plan(const json::Json& entry);

}  // namespace dravon::providers::acp_trace
