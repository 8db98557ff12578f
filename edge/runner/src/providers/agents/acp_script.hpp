#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp_trace.hpp"

// The three JSON-RPC requests that start or resume an ACP agent, as text: the launch puts the
// run's MCP servers where a JSON value belongs, which no JSON writer would leave open, and the
// members keep the order the agents are sent them in.
namespace dravon::providers::acp_script {

// Where the agent works: "." (its working directory), or the run's workspace, filled in by the
// launch.
enum class Cwd : bool { kCurrent, kWorkspace };

// A text as it stands inside a JSON string of a script: escaped, and with the first "_" of any
// "__DRAVON_" written as "\u005f". The launch fills placeholders wherever they appear, so a prompt
// or session id that spells one would otherwise have it replaced (an MCP server array spliced
// into a string breaks the line); the agent still reads the text unchanged.
[[nodiscard]] std::string script_value(std::string_view text);

// Line 1, the initialisation request, without its line feed.
[[nodiscard]] std::string initialize_request();

// Line 3, the prompt request, without its line feed. `session` is the JSON string body of the
// session id (a script value, or the session placeholder).
[[nodiscard]] std::string prompt_request(std::string_view session, std::string_view prompt);

// The whole script, each line ended by a line feed. Without `session_id` the session request
// names none and the prompt request waits for the session the agent answers with; with it, both
// name it.
[[nodiscard]] std::string acp_input(std::string_view method,
                                    std::optional<std::string_view> session_id,
                                    std::string_view prompt, Cwd cwd);

// What sets one of the agents that take these scripts apart, besides its command line.
struct Agent {
  std::string_view failure_code;   // of the Failed events its lines give
  std::string_view resume_method;  // "session/load" or "session/resume"
  Cwd cwd = Cwd::kCurrent;
};

// An agent's standard input and decoder, as the provider table takes them; the execution id is
// not used.
template <const Agent& kAgent>
std::string start_input(std::string_view prompt, std::string_view /*execution_id*/) {
  return acp_input("session/new", std::nullopt, prompt, kAgent.cwd);
}
template <const Agent& kAgent>
std::string resume_input(std::string_view session_id, std::string_view /*execution_id*/,
                         std::string_view prompt) {
  return acp_input(kAgent.resume_method, session_id, prompt, kAgent.cwd);
}
template <const Agent& kAgent>
std::expected<std::vector<acp_trace::ProviderEvent>, acp_trace::AdapterError> decode(
    std::string_view line) {
  return acp_trace::decode_line(line, kAgent.failure_code);
}
template <const Agent& kAgent>
std::expected<std::vector<acp_trace::ProviderEvent>, acp_trace::AdapterError> decode_message(
    const json::Json& message) {
  return acp_trace::decode_message(message, kAgent.failure_code);
}

}  // namespace dravon::providers::acp_script
