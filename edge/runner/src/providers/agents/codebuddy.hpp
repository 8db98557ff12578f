#pragma once

#include <array>
#include <string_view>

#include "providers/agents/stream_json.hpp"

// CodeBuddy over the stream-JSON dialect: text from content blocks, a session start from every
// system line; its result line only completes the run, failed or not.
namespace dravon::providers::codebuddy {

inline constexpr stream_json::Dialect kDialect{
    .error_code = "codebuddy_error",
    .started_by_any_system_line = true,
    .shows_text_blocks = true,
    .reads_stream_events = false,
    .reads_result_details = false,
};

inline constexpr std::array<std::string_view, 11> kArguments{
    "-p",          "--output-format",   "stream-json",         "--input-format",
    "stream-json", "--verbose",         "--strict-mcp-config", "--permission-mode",
    "default",     "--disallowedTools", "AskUserQuestion"};

using Functions = stream_json::Functions<kDialect, kArguments>;
inline constexpr auto start = &Functions::start;
inline constexpr auto resume = &Functions::resume;
inline constexpr auto stream_input = &Functions::stream_input;
inline constexpr auto resume_input = &Functions::resume_input;
inline constexpr auto decode = &Functions::decode;
inline constexpr auto decode_message = &Functions::decode_message;

}  // namespace dravon::providers::codebuddy
