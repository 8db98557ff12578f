#pragma once

#include <string_view>

#include "base/json.hpp"
#include "providers/acp_fields.hpp"
#include "providers/acp_permission_request.hpp"
#include "providers/acp_prompt_answer.hpp"
#include "providers/acp_update_content.hpp"

// Decoding of the ACP agents' JSON-RPC lines into events: the line's method chooses the reading,
// the session updates are read here, permission requests and the prompt's answer beside it.
// Everything here is a pure function of its arguments.
namespace dravon::providers::acp_trace {

// The events of one output line, or InvalidOutput (then the line yields nothing).
[[nodiscard]] Events decode_line(std::string_view line, std::string_view failure_code);
// The same for a line already read.
[[nodiscard]] Events decode_message(const json::Json& message, std::string_view failure_code);

// The "session/update" step of `decode_line`: `params` is the message's parameters.
[[nodiscard]] Events decode_update(const json::Json& params, std::string_view failure_code);

}  // namespace dravon::providers::acp_trace
