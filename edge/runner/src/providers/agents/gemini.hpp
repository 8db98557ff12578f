#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Gemini: the prompt after "-p", nothing on standard input, stream-JSON lines out; tool
// confirmations become approval requests.
namespace dravon::providers::gemini {

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// One output line.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);
// The same for a line already read.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>
decode_message(const json::Json& line);

}  // namespace dravon::providers::gemini
