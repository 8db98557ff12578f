#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Copilot CLI: the prompt on standard input, JSON event lines out (most with a dotted `type` and
// a `data` object); permission requests become approval requests.
namespace dravon::providers::copilot_cli {

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// One output line.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);
// The same for a line already read.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>
decode_message(const json::Json& line);

// The run's events with the agent's own exit failure ("copilot_exit") extended by the last line
// it wrote on standard error: a failed model call leaves its text only there.
void explain_exit(std::vector<adapter::ProviderEvent>& events, std::string_view stderr_bytes);

}  // namespace dravon::providers::copilot_cli
