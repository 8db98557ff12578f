#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

// The permission MCP server: JSON-RPC 2.0 over standard input and output, one tool, "request",
// whose every call is relayed as one line to the local approval bridge over TCP.
namespace dravon::permission_mcp {

// A message line and an approval line, each with its LF, are at most this long.
inline constexpr std::size_t kLineLimit = 1048576;

// The approval bridge's loopback address.
struct BridgeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// An IPv4 address and port, or a bracketed IPv6 address and port, that is loopback (127.x.x.x
// or exactly ::1). The failure is the reason as text.
[[nodiscard]] std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text);

// Reads LF-ended lines from a descriptor, bounded before anything is parsed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its LF; nothing at the end of input; a failure text when the line
  // would pass the limit or reading fails.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// The error answer: {"error":{"code","message"},"id","jsonrpc":"2.0"}.
[[nodiscard]] nlohmann::json rpc_error(const nlohmann::json& id, int code,
                                       std::string_view message);

// The tool result carrying the allow or deny decision as compact JSON text.
[[nodiscard]] nlohmann::json permission_tool_result(const nlohmann::json& arguments, bool granted);

// One exchange with the approval bridge; true only when it answered "granted": true.
[[nodiscard]] bool request_approval(const BridgeAddress& address, std::string_view token,
                                    const nlohmann::json& arguments);

// The message loop until the end of input; a failure text when it had to stop early.
[[nodiscard]] std::expected<void, std::string> run_with_io(LineReader& input, int output_fd,
                                                           const BridgeAddress& address,
                                                           std::string_view token);

// The variable that carries the bridge token: every account can read a process's arguments, only
// its own account its environment.
inline constexpr const char* kTokenVariable = "DRAVON_PERMISSION_BRIDGE_TOKEN";

// The mode: checks the address and the token from the environment, then serves standard input
// and output.
[[nodiscard]] std::expected<void, std::string> run(std::string_view address);

}  // namespace dravon::permission_mcp
