#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"
#include "providers/agents/compaction.hpp"
#include "providers/events.hpp"

// The stream-JSON dialect that two agents speak: one JSON user message on standard input, one JSON
// object per output line. One decoder serves both; `Dialect` holds where the two agents differ.
namespace dravon::providers::stream_json {

using adapter::AdapterError;
using adapter::ProviderEvent;
using Events = std::vector<ProviderEvent>;

struct Dialect {
  // Code of the `Failed` that an "error" line gives.
  std::string_view error_code;
  // Whether every "system" line starts the session, or only one without a text subtype or with
  // the subtype "init".
  bool started_by_any_system_line = false;
  // Whether "text" content blocks are shown (otherwise the text arrives as stream deltas).
  bool shows_text_blocks = false;
  // Whether "stream_event" lines carry text deltas (otherwise they are passed over).
  bool reads_stream_events = false;
  // Whether a "result" line reports usage and failure (otherwise it only completes the run).
  bool reads_result_details = false;
};

// Tool inputs and outputs: strings bare, at most 600 characters and "…".
inline constexpr compaction::Style kCompaction{600, compaction::Marker::kEllipsis,
                                               compaction::Strings::kBare};

[[nodiscard]] std::string compact(const json::Json& value);

// The fixed arguments, then "--model" and the model unless it is exactly "default".
[[nodiscard]] std::vector<std::string> with_model(std::span<const std::string_view> fixed,
                                                  std::string_view model);

// The start arguments for the model, then "--resume" and the session id.
[[nodiscard]] std::vector<std::string> with_resume(std::span<const std::string_view> fixed,
                                                   std::string_view model,
                                                   std::string_view session_id);

// The one user message written to standard input, ended by a line feed.
[[nodiscard]] std::string user_message(std::string_view prompt);

// The events of one output line, or the error that ends the run.
[[nodiscard]] std::expected<Events, AdapterError> decode(const Dialect& dialect,
                                                         std::string_view line);
// The same for a line already read.
[[nodiscard]] std::expected<Events, AdapterError> decode_message(const Dialect& dialect,
                                                                 const json::Json& line);

// The events of the content blocks of a parsed line read as `role` ("user" or "assistant");
// nullopt when its "message" has no "content" array.
[[nodiscard]] std::expected<std::optional<Events>, AdapterError> content_events(
    const Dialect& dialect, const json::Json& line, std::string_view role);

// The same for an output line; nullopt also when the line is not JSON.
[[nodiscard]] std::expected<std::optional<Events>, AdapterError> content_of(const Dialect& dialect,
                                                                            std::string_view line,
                                                                            std::string_view role);

// The functions of an agent's provider record: its fixed arguments, its user message and the
// decoder of its dialect. The two agents' modules name these.
template <const Dialect& dialect, const auto& arguments>
struct Functions {
  static std::vector<std::string> start(std::string_view model, std::string_view /*execution_id*/) {
    return with_model(arguments, model);
  }
  static std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
    return with_resume(arguments, model, session_id);
  }
  static std::string stream_input(std::string_view prompt, std::string_view /*execution_id*/) {
    return user_message(prompt);
  }
  // The session is chosen on the command line; the message is the start's.
  static std::string resume_input(std::string_view /*session_id*/,
                                  std::string_view /*execution_id*/, std::string_view prompt) {
    return user_message(prompt);
  }
  static std::expected<Events, AdapterError> decode(std::string_view line) {
    return stream_json::decode(dialect, line);
  }
  static std::expected<Events, AdapterError> decode_message(const json::Json& line) {
    return stream_json::decode_message(dialect, line);
  }
};

}  // namespace dravon::providers::stream_json
