#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Cursor Agent: the prompt after "-p", nothing on standard input, stream-JSON lines out.
namespace dravon::providers::cursor_agent {

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// One output line, optionally tagged "stdout:" or "stderr:" in front of its JSON.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);

}  // namespace dravon::providers::cursor_agent
