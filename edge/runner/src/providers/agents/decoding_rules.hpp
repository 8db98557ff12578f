#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Rules that several agents' line decoders share word for word. Where agents differ (which text
// of several names counts, how counters are validated) each agent keeps its own rule.
namespace dravon::providers::decoding_rules {

using Events = std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>;

// The one event a builder made, or its error.
[[nodiscard]] Events one(std::expected<adapter::ProviderEvent, adapter::AdapterError> event);

// A failure the agent reported: its text cut at a character boundary to the metadata bound, so
// a long provider error still ends the run as that failure (the code is still refused when long).
[[nodiscard]] std::expected<adapter::ProviderEvent, adapter::AdapterError> failure(
    std::string code, std::string_view message);

// "callId=<id>" and a line feed in front of the input when the call names its id.
[[nodiscard]] std::string with_call_id(const std::optional<std::string>& id, std::string input);

// A tool text of at most 2000 characters and the ellipsis: a string as it is, any other value
// as compact JSON.
[[nodiscard]] std::string compact_marked(const json::Json& value);

// The first name holding a JSON string decides: its text when non-empty, nothing when empty (the
// later names are not consulted); names holding other kinds are passed over.
[[nodiscard]] std::optional<std::string> first_string(
    const json::Json& object, std::initializer_list<std::string_view> names);

// The count of the first name holding an integer from 0 to 2^64-1; anything else is passed over;
// 0 when no name gives one.
[[nodiscard]] std::uint64_t first_count(const json::Json& object,
                                        std::initializer_list<std::string_view> names);

// The stream-JSON tool lines: `tool_use` (name, `parameters`, call id) and `tool_result` (name or
// id, `output`), with the agent's name for an unnamed tool.
[[nodiscard]] Events stream_tool_use(const json::Json& line, std::string_view unnamed_tool);
[[nodiscard]] Events stream_tool_result(const json::Json& line, std::string_view unnamed_tool);

}  // namespace dravon::providers::decoding_rules
