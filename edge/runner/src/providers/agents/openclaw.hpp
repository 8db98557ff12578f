#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// OpenClaw, driven over ACP with a session key it keeps on its side: the key names the
// conversation on the command line and in every request, a new run included. Besides ACP lines it
// prints event lines of its own (with a "type").
namespace dravon::providers::openclaw {

inline constexpr std::string_view kFailureCode = "openclaw_error";
inline constexpr std::size_t kMaxComponentChars = 96;
inline constexpr std::size_t kMaxErrorChars = 512;
inline constexpr std::size_t kMaxFieldChars = 4000;

using Keys = std::initializer_list<std::string_view>;

// The first 96 characters with all but ASCII letters, digits, ".", "_" and "-" made "-";
// "default" for an empty text.
[[nodiscard]] std::string safe_component(std::string_view text);

// "dravon-" and the safe component of the execution id.
[[nodiscard]] std::string new_session_key(std::string_view execution_id);

// The session argument: "agent:", the agent name ("main" for the model "default", else the
// model's safe component), ":" and the key's safe component.
[[nodiscard]] std::string acp_arguments(std::string_view model, std::string_view key);

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// The three requests for the session `key`, which stands whole (only escaped) in lines 2 and 3.
[[nodiscard]] std::string acp_input(std::string_view key, std::string_view prompt);
[[nodiscard]] std::string start_input(std::string_view prompt, std::string_view execution_id);
[[nodiscard]] std::string resume_input(std::string_view session_id, std::string_view execution_id,
                                       std::string_view prompt);

// The first of `keys` that holds a string decides: its text, or an error when it is empty; an
// error too when none holds one.
[[nodiscard]] std::expected<std::string, adapter::AdapterError> required_string(
    const json::Json& object, Keys keys);

// The first of the two members that is present and not null: a string's text, any other value's
// compact JSON, cut to 4000 characters.
[[nodiscard]] std::optional<std::string> compact_field(const json::Json& object,
                                                       std::string_view first,
                                                       std::string_view second);

// ACP lines (with a "method", or the prompt's answer with id 3) go to the ACP decoder; the rest
// are OpenClaw's own event lines.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);
// The same for a line already read.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>
decode_message(const json::Json& object);

}  // namespace dravon::providers::openclaw
