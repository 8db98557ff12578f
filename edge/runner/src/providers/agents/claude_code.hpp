/*
 * Fits the shared stream-JSON functions to Claude Code. The dialect and the fixed arguments are
 * template arguments of stream_json::Functions, and the constants at the end expose that
 * instantiation's members under this namespace.
 */
#pragma once

#include <array>
#include <string_view>

#include "providers/agents/stream_json.hpp"

// Claude Code over the stream-JSON dialect: visible text from stream deltas, usage and failure
// from its result line.
namespace dravon::providers::claude_code {

// Text is taken from stream events and not from text blocks, because with partial messages on
// Claude Code sends the same text both ways; switching both on would show it twice.
inline constexpr stream_json::Dialect kDialect{
    .error_code = "claude_error",
    .started_by_any_system_line = false,
    .shows_text_blocks = false,
    .reads_stream_events = true,
    .reads_result_details = true,
};

// An option's value must stay right behind it. Keep the array size in step with the list: too many
// entries fail to compile, too few leave empty strings at the end.
inline constexpr std::array<std::string_view, 12> kArguments{"--print",
                                                             "--verbose",
                                                             "--output-format",
                                                             "stream-json",
                                                             "--include-partial-messages",
                                                             "--input-format",
                                                             "stream-json",
                                                             "--permission-mode",
                                                             "bypassPermissions",
                                                             "--disallowedTools",
                                                             "AskUserQuestion",
                                                             "--strict-mcp-config"};

using Functions = stream_json::Functions<kDialect, kArguments>;
inline constexpr auto start = &Functions::start;
inline constexpr auto resume = &Functions::resume;
inline constexpr auto stream_input = &Functions::stream_input;
inline constexpr auto resume_input = &Functions::resume_input;
inline constexpr auto decode = &Functions::decode;
inline constexpr auto decode_message = &Functions::decode_message;

}  // namespace dravon::providers::claude_code
