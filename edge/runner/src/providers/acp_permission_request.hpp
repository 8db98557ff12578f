#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp_fields.hpp"

// An ACP agent's "session/request_permission": an approval to ask the platform for, or, when the
// runner's metadata marks it so, a check of the tool call against the runner's guardrail.
namespace dravon::providers::acp_trace {

// `params` are the request's parameters (the message itself when it has none).
[[nodiscard]] Events decode_permission_request(const json::Json& message, const json::Json& params);

// The files an edit that the agent asks to make would write, when it names them all.
[[nodiscard]] std::vector<std::string> workspace_edit_paths(const json::Json& params);
// The id of the first option of the kind.
[[nodiscard]] std::optional<std::string> permission_option_id(const json::Json& params,
                                                              std::string_view wanted_kind);

}  // namespace dravon::providers::acp_trace
