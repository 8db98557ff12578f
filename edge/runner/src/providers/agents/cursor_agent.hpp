#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Cursor Agent: the prompt after "-p", nothing on standard input, stream-JSON lines out.
namespace dravon::providers::cursor_agent {

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// One output line, optionally tagged "stdout:" or "stderr:" in front of its JSON.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);
// The same for a line already read.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError>
decode_message(const json::Json& line);
// The JSON of one output line as a run reads it: behind its tag when it has one, so that a
// tagged line is read, and then handled, as the bare line; an untagged line that is not JSON is
// refused as any agent's would be.
[[nodiscard]] std::expected<json::Json, adapter::AdapterError> read_line(std::string_view line);

}  // namespace dravon::providers::cursor_agent
