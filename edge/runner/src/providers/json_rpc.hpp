#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "providers/adapter_error.hpp"
#include "providers/output_parser.hpp"
#include "providers/provider_kind.hpp"

// The scripted start of the agents driven over JSON-RPC: the first request goes out at once,
// each later one when the agent's answer to an earlier id releases it.
namespace dravon::providers::adapter {

inline constexpr std::string_view kSessionIdPlaceholder = "__DRAVON_SESSION_ID__";
inline constexpr std::size_t kMaxRpcErrorBytes = 1024;

struct PendingRequest {
  std::uint64_t release_id = 0;  // the answer that releases it
  std::string text;              // written as is, line feeds included
};

struct RpcState {
  std::deque<PendingRequest> pending;
  // The agent's standard input; absent for agents whose script was written whole.
  UniqueFd stdin_fd;
  // ACP: what line 2 asks for, handed to the output parser.
  AcpSessionRequest session_request;
};

// The session a JSON-RPC session request names ("params"."sessionId") and whether it is a
// "session/load"; nothing for a line that is not such a request.
[[nodiscard]] AcpSessionRequest acp_session_request(std::string_view line);

// Takes over `stdin_fd`. Agents not driven over JSON-RPC get the whole script in one write and
// their standard input closed; with a deadline that write gives up once it passes, so an agent
// that never reads cannot hold the caller. On failure the descriptor is closed.
[[nodiscard]] std::expected<RpcState, AdapterError> rpc_state(
    ProviderKind kind, std::string_view script, UniqueFd stdin_fd,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Writes the request the answer releases, if any, with the answer's session id in place.
[[nodiscard]] std::expected<void, AdapterError> advance_rpc(RpcState& rpc,
                                                            const RpcResponse& response);

// "JSON-RPC 响应返回错误", with "：" and the error's code, message and data when it has them;
// redacted and cut to 1024 bytes.
[[nodiscard]] std::string json_rpc_error_reason(const json::Json& error);
// A text trimmed, anything else as compact JSON.
[[nodiscard]] std::string json_rpc_error_value(const json::Json& value);

}  // namespace dravon::providers::adapter
