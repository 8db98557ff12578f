#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

// Antigravity: plain-text output and a log file in the workspace, from which the conversation id
// is read after a successful exit.
namespace dravon::providers::antigravity {

[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// Every line, as printed (a carriage return before its end dropped), is visible text ended by its
// line feed; a blank line too. Never fails.
[[nodiscard]] std::expected<std::vector<adapter::ProviderEvent>, adapter::AdapterError> decode(
    std::string_view line);

// The id after the log's last valid "conversation=", as the log writes it; nothing when the file
// cannot be read, is not UTF-8 or names no valid id. Reads in constant memory.
[[nodiscard]] std::optional<std::string> session_from_log(const std::filesystem::path& log_file);

}  // namespace dravon::providers::antigravity
