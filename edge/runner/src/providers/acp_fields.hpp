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

// Reading the ACP agents' JSON-RPC lines: members, texts and their bounds, the agents' own
// metadata, and the event lists the decoders give back.
namespace dravon::providers::acp_trace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using Keys = std::initializer_list<std::string_view>;
using Events = std::expected<std::vector<ProviderEvent>, AdapterError>;

inline constexpr std::size_t kMaxToolNameChars = 128;
inline constexpr std::size_t kMaxMessageChars = 512;
inline constexpr std::size_t kMaxPayloadChars = 4000;
inline constexpr std::size_t kMaxContinuationIdBytes = 512;
inline constexpr std::size_t kMaxE10FieldsBytes = 65536;

// The failure codes of the two agents whose lines are read with a difference of their own.
inline constexpr std::string_view kDvAgentCode = "dv_agent_error";
inline constexpr std::string_view kOpenClawCode = "openclaw_error";

// The member of an object; null for a missing member or a value that is no object.
[[nodiscard]] const json::Json* member(const json::Json& value, std::string_view key);
// The first of `keys` that is present, whatever its type.
[[nodiscard]] const json::Json* first_present(const json::Json& value, Keys keys);
// The member "_meta", then its "dravon": the runner's own metadata.
[[nodiscard]] const json::Json* dravon_meta(const json::Json& value);
[[nodiscard]] std::optional<std::uint64_t> non_negative(const json::Json* value);

// "session/update", "session.update" and "sessionUpdate" all become "session_update".
[[nodiscard]] std::string normalize_tag(std::string_view tag);
// Whether `tag` becomes `normalized` so, without building the normalised text.
[[nodiscard]] bool tag_is(std::string_view tag, std::string_view normalized);

// The first non-empty string member among `keys`.
[[nodiscard]] std::optional<std::string> text_at(const json::Json& value, Keys keys);
// The same, read in place (valid while `value` is).
[[nodiscard]] std::optional<std::string_view> text_view_at(const json::Json& value, Keys keys);
[[nodiscard]] std::expected<std::string, AdapterError> required_text(const json::Json& value,
                                                                     Keys keys);

[[nodiscard]] std::string bounded(std::string_view text);
[[nodiscard]] std::string bounded_payload(std::string_view text);
[[nodiscard]] std::string bounded_tool_name(std::string_view text);
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

[[nodiscard]] std::unexpected<AdapterError> invalid(std::string message);
[[nodiscard]] std::vector<ProviderEvent> one(ProviderEvent event);
[[nodiscard]] Events one(std::expected<ProviderEvent, AdapterError> event);
// A recognised line that reports nothing.
[[nodiscard]] std::vector<ProviderEvent> ignored();

}  // namespace dravon::providers::acp_trace
