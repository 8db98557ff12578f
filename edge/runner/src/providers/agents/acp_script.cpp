/*
 * Builds the script an ACP agent reads on standard input, one JSON-RPC request per line:
 * initialize, the session request, then the prompt, with ids 1 to 3. Placeholders are written raw
 * for the launch to fill in, while the prompt and a given session id pass through script_value
 * first.
 */
#include "providers/agents/acp_script.hpp"

#include "providers/agent_environment.hpp"
#include "providers/events.hpp"
#include "providers/json_rpc.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::acp_script {

using adapter::json_escape;

std::string script_value(std::string_view text) { return adapter::json_escape_in_script(text); }

std::string initialize_request() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
         R"("clientCapabilities":{},"clientInfo":{"name":"Dravon Runner","version":"1"}}})";
}

std::string prompt_request(std::string_view session, std::string_view prompt) {
  std::string line = R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")";
  line += session;
  line += R"(","prompt":[{"type":"text","text":")";
  line += script_value(prompt);
  line += R"("}]}})";
  return line;
}

std::string acp_input(std::string_view method, std::optional<std::string_view> session_id,
                      std::string_view prompt, Cwd cwd) {
  std::string script = initialize_request();
  script += "\n";
  script += R"({"jsonrpc":"2.0","id":2,"method":")";
  script += json_escape(method);
  script += R"(","params":{"cwd":")";
  script += cwd == Cwd::kWorkspace ? adapter::kWorkspacePlaceholder : ".";
  script += R"(","mcpServers":)";
  // No quotes surround this placeholder, because a whole JSON array takes its place; the line
  // parses as JSON only after that.
  script += adapter::kMcpServersPlaceholder;
  std::string session;
  if (session_id) {
    session = script_value(*session_id);
    script += R"(,"sessionId":")";
    script += session;
    script += '"';
  } else {
    // The placeholder skips script_value, whose escaping exists to stop such text from being
    // filled in.
    session = adapter::kSessionIdPlaceholder;
  }
  script += "}}\n";
  script += prompt_request(session, prompt);
  script += "\n";
  return script;
}

}  // namespace dravon::providers::acp_script
