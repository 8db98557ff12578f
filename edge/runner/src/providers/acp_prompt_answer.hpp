#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "providers/acp_fields.hpp"

// The token usage an ACP agent reports, and its answer to the prompt request, which ends the turn.
namespace dravon::providers::acp_trace {

// A Usage event, none when every counter is zero.
[[nodiscard]] std::expected<std::optional<ProviderEvent>, AdapterError> decode_usage(
    const json::Json& value);
// The cache-write counter of a usage object.
[[nodiscard]] std::expected<std::uint64_t, AdapterError> optional_u64(const json::Json& usage);
// The Usage event of `value`, if any, then Completed when `completes`.
[[nodiscard]] Events usage_events(const json::Json& value, bool completes);

// The answer to the prompt request: [Usage], [TaskOutcome], then Completed or Failed.
[[nodiscard]] Events decode_prompt_response(const json::Json& message,
                                            std::string_view failure_code);

}  // namespace dravon::providers::acp_trace
