/*
 * Offers an agent one MCP tool, "request", over newline-separated JSON-RPC, and asks a loopback
 * service to decide each call. run checks the address and token before reading input, then
 * run_with_io takes lines from LineReader, lets answer choose the reply and writes it out. A tool
 * call goes through request_approval, which opens a new connection, sends the token and arguments
 * as one line and waits for one line back. Messages are handled strictly in turn, so a pending
 * decision holds up those behind it. Only an explicit grant allows the action; a failed exchange
 * counts as a denial.
 */
#include "bridges/permission_mcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/loopback_peer.hpp"
#include "base/text_forms.hpp"
#include "base/unique_fd.hpp"
#include "bridges/socket_timeout.hpp"

namespace dravon::permission_mcp {
namespace {

constexpr std::string_view kAddressInvalid = "审批桥地址无效";
constexpr std::string_view kAddressNotLoopback = "审批桥只允许回环地址";
constexpr std::string_view kTokenInvalid = "审批桥令牌无效";
constexpr std::string_view kLineTooLong = "MCP 消息超过大小上限";
constexpr std::string_view kReadFailed = "读取 MCP 请求失败";
constexpr std::string_view kWriteFailed = "写入 MCP 响应失败";

// Sent to the agent for a refusal and for a failed exchange alike, so the text names both
// possibilities.
constexpr std::string_view kDenied = "客户未批准此操作，或审批服务不可用";
constexpr std::string_view kToolDescription = "将工作区外或受限操作提交给 Dravon 客户审批";

constexpr int kConnectTimeoutMs = 5000;
constexpr std::chrono::seconds kWriteTimeout{5};
// The person has a day to decide.
constexpr std::chrono::seconds kReadTimeout{86400};
constexpr std::size_t kReadChunk = 8192;

// Accepts exactly 64 hexadecimal digits, so an unset variable, which arrives as empty text, is
// refused.
bool is_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (const char c : token) {
    if (hex::digit_value(c) < 0) return false;
  }
  return true;
}

// Opens a TCP connection with a bounded wait and returns a blocking socket, or an empty descriptor
// on failure. The socket starts non-blocking so that connect returns at once and poll can enforce
// the limit.
UniqueFd connect_within(const BridgeAddress& address, int timeout_ms) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    // EINPROGRESS means the connection is still being made; another error is final.
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd entry{fd.get(), POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // Zero is a timeout, a negative value a poll error.
    if (ready <= 0) return UniqueFd();
    // A socket also becomes ready when its connection fails, so readiness alone proves nothing;
    // SO_ERROR holds the outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return UniqueFd();
    }
  }
  // Back to blocking mode, because the send and receive timeouts set by request_approval only
  // matter there. A non-blocking read would fail at once instead of waiting for the person.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

// The approval bridge's reply line: up to and including LF, or to the end of the stream.
std::optional<std::string> read_bounded_line(int fd) {
  std::string line;
  char chunk[kReadChunk];
  for (;;) {
    // Room is at least one byte here, since a line that reaches the limit has already returned
    // below. A zero-length read would look like the end of the stream.
    const std::size_t room = kLineLimit - line.size();
    const ssize_t n = ::read(fd, chunk, std::min(room, sizeof chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      // This also covers an expired receive timeout, which read reports as an error.
      return std::nullopt;
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      // Bytes after the line feed are dropped; one connection carries one reply.
      line.append(got.substr(0, lf));
      return line;
    }
    line.append(got);
    if (line.size() >= kLineLimit) return std::nullopt;
  }
}

nlohmann::json result(const nlohmann::json& id, nlohmann::json value) {
  return nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

// Echoes the protocol version the client asked for, and falls back to the default when the member
// is missing or not a string.
nlohmann::json initialize_result(const nlohmann::json& message) {
  std::string version = "2024-11-05";
  const auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    const auto requested = params->find("protocolVersion");
    if (requested != params->end() && requested->is_string()) version = *requested;
  }
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"protocolVersion", version},
      {"serverInfo", {{"name", "Dravon Permission Bridge"}, {"version", "1"}}},
  };
}

nlohmann::json tools_list_result() {
  const nlohmann::json schema{
      {"additionalProperties", true},
      {"properties",
       {{"input", {{"type", "object"}}},
        {"tool_name", {{"type", "string"}}},
        {"tool_use_id", {{"type", "string"}}}}},
      {"required", {"tool_name", "input"}},
      {"type", "object"},
  };
  nlohmann::json tool{
      {"description", kToolDescription}, {"inputSchema", schema}, {"name", "request"}};
  return nlohmann::json{{"tools", nlohmann::json::array({std::move(tool)})}};
}

// The answer to one parsed message, or nothing when it gets none.
std::optional<nlohmann::json> answer(const nlohmann::json& message, const BridgeAddress& address,
                                     std::string_view token) {
  // Stands in for the id in an error reply to a message that has none. It is a named object so
  // that both branches of the conditional below are of the same type and no copy is made.
  const nlohmann::json null_id;
  const auto id = message.is_object() ? message.find("id") : message.end();
  const bool has_id = message.is_object() && id != message.end();
  const auto method = message.is_object() ? message.find("method") : message.end();
  // Checked before the notification rule, so a message without a method gets an error even when it
  // has no id. A JSON array ends here too, with a null id.
  if (!message.is_object() || method == message.end() || !method->is_string()) {
    return rpc_error(has_id ? *id : null_id, -32600, "请求缺少 method");
  }
  const std::string& name = method->get_ref<const std::string&>();
  // A message without an id gets no reply and is not carried out: a tools/call sent that way does
  // not ask for approval.
  if (!has_id || name.starts_with("notifications/")) return std::nullopt;

  if (name == "initialize") return result(*id, initialize_result(message));
  if (name == "ping") return result(*id, nlohmann::json::object());
  if (name == "tools/list") return result(*id, tools_list_result());
  if (name == "tools/call") {
    const auto params = message.find("params");
    const nlohmann::json* arguments = nullptr;
    bool named = false;
    if (params != message.end() && params->is_object()) {
      const auto tool = params->find("name");
      named = tool != params->end() && tool->is_string() && *tool == "request";
      const auto found = params->find("arguments");
      if (found != params->end() && found->is_object()) arguments = &*found;
    }
    if (!named || arguments == nullptr) return rpc_error(*id, -32602, "审批工具参数无效");
    // Blocks until the decision arrives or the exchange fails. Either outcome becomes a normal
    // result, not a JSON-RPC error.
    const bool granted = request_approval(address, token, *arguments);
    return result(*id, permission_tool_result(*arguments, granted));
  }
  return rpc_error(*id, -32601, "方法不存在");
}

}  // namespace

std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text) {
  const auto invalid = std::unexpected(std::string(kAddressInvalid));
  BridgeAddress address;
  std::string host;
  std::string_view port_text;
  const bool v6 = text.starts_with('[');
  if (v6) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const std::optional<std::uint16_t> port = text_forms::parse_digits<std::uint16_t>(port_text);
  if (!port) return invalid;

  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(*port);
    // inet_pton takes numeric addresses only, so a name such as "localhost" is invalid and no
    // lookup takes place.
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return invalid;
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(*port);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return invalid;
    address.length = sizeof(sockaddr_in);
  }
  // The rule the bridge applies to its peers: 127/8, or ::1 itself (not an IPv4-mapped address).
  if (!loopback::is_loopback_peer(address.storage)) {
    return std::unexpected(std::string(kAddressNotLoopback));
  }
  return address;
}

// Returns the next line without its line feed, an empty optional at the end of input, or an error
// text. start_ marks the first unread byte, so several lines from one read are served without
// reading again. With "a\nb" buffered, the first call returns "a" and sets start_ to 2; the second
// keeps "b" and reads on.
std::expected<std::optional<std::string>, std::string> LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      // The line feed counts towards the limit.
      if (lf - start_ + 1 > kLineLimit) return std::unexpected(std::string(kLineTooLong));
      std::string line = buffer_.substr(start_, lf - start_);
      start_ = lf + 1;
      return line;
    }
    // Stops an unterminated line from growing the buffer without bound.
    if (buffer_.size() - start_ > kLineLimit) return std::unexpected(std::string(kLineTooLong));
    // Final text without a line feed still counts as a line; after it, further calls return the
    // empty optional.
    if (ended_) {
      if (start_ == buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return line;
    }
    // Keep only the unread part before reading on.
    buffer_.erase(0, start_);
    start_ = 0;
    // The kept bytes hold no line feed, so the next search starts where the new data will be
    // added.
    scanned = buffer_.size();
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(kReadFailed));
    }
    if (n == 0) {
      ended_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message) {
  return nlohmann::json{
      {"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The decision is itself serialised and placed as a string in the text item, so the client must
// parse it a second time. An approval hands back the "input" member unchanged, or an empty object
// when there is none. isError stays false for a denial, because the tool did deliver an answer.
nlohmann::json permission_tool_result(const nlohmann::json& arguments, bool granted) {
  nlohmann::json decision;
  if (granted) {
    const auto input = arguments.find("input");
    decision = nlohmann::json{
        {"behavior", "allow"},
        {"updatedInput", input != arguments.end() ? *input : nlohmann::json::object()}};
  } else {
    decision = nlohmann::json{{"behavior", "deny"}, {"message", kDenied}};
  }
  return nlohmann::json{
      {"content", nlohmann::json::array({{{"text", decision.dump()}, {"type", "text"}}})},
      {"isError", false}};
}

// Returns true only when the reply is an object whose "granted" is the boolean true; a string
// "true" or the number 1 is a denial. Failures to connect, send, receive or parse return false as
// well.
bool request_approval(const BridgeAddress& address, std::string_view token,
                      const nlohmann::json& arguments) {
  const UniqueFd connection = connect_within(address, kConnectTimeoutMs);
  if (!connection) return false;
  if (!bridges::set_socket_timeout(connection.get(), SO_SNDTIMEO, kWriteTimeout) ||
      !bridges::set_socket_timeout(connection.get(), SO_RCVTIMEO, kReadTimeout)) {
    return false;
  }
  std::string line = nlohmann::json{{"arguments", arguments}, {"token", token}}.dump();
  // Measured before the line feed is added, and before anything is sent.
  if (line.size() > kLineLimit) return false;
  line.push_back('\n');
  if (!write_all(connection.get(), line)) return false;

  const std::optional<std::string> reply = read_bounded_line(connection.get());
  if (!reply) return false;
  const auto parsed = json::parse(*reply, json::Duplicates::kKeepLast);
  if (!parsed || !parsed->is_object()) return false;
  const auto granted = parsed->find("granted");
  return granted != parsed->end() && granted->is_boolean() && granted->get<bool>();
}

// Ends normally when the input ends. Invalid JSON is answered with an error and the loop goes on,
// while an overlong line, a read error or a write error ends the session.
std::expected<void, std::string> run_with_io(LineReader& input, int output_fd,
                                             const BridgeAddress& address, std::string_view token) {
  for (;;) {
    auto line = input.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    // A repeated member keeps its last value, so the person and the agent see the same input.
    const auto message = json::parse(**line, json::Duplicates::kKeepLast);
    const std::optional<nlohmann::json> reply =
        message ? answer(*message, address, token)
                : rpc_error(nlohmann::json(), -32700, "请求不是有效 JSON");
    if (!reply) continue;
    // dump escapes line feeds inside strings, so the one added below is the only one and marks the
    // end of the message.
    std::string text = reply->dump();
    text.push_back('\n');
    if (!write_all(output_fd, text)) return std::unexpected(std::string(kWriteFailed));
  }
}

std::expected<void, std::string> run(std::string_view address_text) {
  const auto address = parse_bridge_address(address_text);
  if (!address) return std::unexpected(address.error());
  const char* variable = std::getenv(kTokenVariable);
  // The view points into the environment, which must stay unchanged while the loop runs. A null
  // pointer may not be used to build a view, hence the empty text.
  const std::string_view token = variable != nullptr ? variable : "";
  if (!is_token(token)) return std::unexpected(std::string(kTokenInvalid));
  LineReader input(0);
  return run_with_io(input, 1, *address, token);
}

}  // namespace dravon::permission_mcp
