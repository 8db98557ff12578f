#pragma once

#include <cstddef>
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

// The Codex agent in its app-server mode: a JSON-RPC server on standard input and output, one
// message per line. The runner initialises it, starts or resumes a thread, starts one turn with the
// prompt and reads notifications and server requests until the turn ends. The framework writes
// the script in step with the answers and consumes those answers; everything else comes here.
namespace dravon::providers::codex {

using adapter::AdapterError;
using adapter::ProviderEvent;
using Events = std::expected<std::vector<ProviderEvent>, AdapterError>;
// Member names followed one after another from a JSON value.
using Path = std::initializer_list<std::string_view>;

// "app-server", "--listen", "stdio://": Codex is never handed a model.
[[nodiscard]] std::vector<std::string> start(std::string_view model, std::string_view execution_id);
[[nodiscard]] std::vector<std::string> resume(std::string_view model, std::string_view session_id);

// Four lines, each ending with a line feed: initialize, initialized, thread/start, turn/start.
// The turn waits for the thread id the agent answers to the second request.
[[nodiscard]] std::string start_input(std::string_view prompt, std::string_view execution_id);
// As the start script, with thread/resume of `thread_id` in place of thread/start.
[[nodiscard]] std::string resume_input(std::string_view thread_id, std::string_view execution_id,
                                       std::string_view prompt);

// One trimmed output line that is not an answer to the runner's own requests.
[[nodiscard]] Events decode(std::string_view line);
// The same for a line already read.
[[nodiscard]] Events decode_message(const json::Json& message);

enum class ItemForm : std::uint8_t { kStarted, kCompleted };

// A tool call as it starts or its result as it completes, by the item's type.
[[nodiscard]] Events decode_item(const json::Json& params, ItemForm form);
// The explanation and the steps with their status as one plan text.
[[nodiscard]] Events decode_plan(const json::Json& params);
// The last turn's token counts.
[[nodiscard]] Events decode_token_usage(const json::Json& params);
// Completed, Failed for a failed or interrupted turn, Ignored for any other status.
[[nodiscard]] Events decode_turn_completed(const json::Json& params);

// The value at `path` as text: a string as it is (even empty), a boolean or a number as its
// JSON text; absent for a missing member, null, an array or an object.
[[nodiscard]] std::optional<std::string> optional_string(const json::Json& value, Path path);
// A non-empty string at `path`; else "事件缺少或无效 " and the dotted path.
[[nodiscard]] std::expected<std::string, AdapterError> required_string(const json::Json& value,
                                                                       Path path);

// The value's compact JSON (strings keep their quotes; absent is "null"), cut to `limit`
// characters followed by "…".
[[nodiscard]] std::string compact(const json::Json* value, std::size_t limit);
// A new object of the item's "status", "success", "durationMs" and `member`, compacted.
[[nodiscard]] std::string compact_item_result(const json::Json& item, std::string_view member);
// The item's "status", "exitCode", "durationMs" and "aggregatedOutput", compacted.
[[nodiscard]] std::string command_result(const json::Json& item);
// The item's "query" and "action", compacted.
[[nodiscard]] std::string compact_web_search(const json::Json& item);
// The item's server (else namespace, else `default_prefix`), "/", and its tool (else "unknown").
[[nodiscard]] std::string qualified_tool(const json::Json& item, std::string_view default_prefix);

// The model Codex reports: trimmed, 1 to 160 bytes, no control character.
[[nodiscard]] std::expected<ProviderEvent, AdapterError> selected_model(std::string_view model);

}  // namespace dravon::providers::codex
