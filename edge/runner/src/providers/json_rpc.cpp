/*
 * Feeds an agent's standard input from a prepared script and turns its JSON-RPC errors into short
 * texts. For JSON-RPC agents, rpc_state sends the first line and queues the others in RpcState,
 * each under the id of the answer that releases it. The caller then passes answers to advance_rpc,
 * which takes the matching entry out of the queue, fills in the session id and writes it to the
 * same descriptor. Other agents get the whole script at once and an empty state.
 */
#include "providers/json_rpc.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/utf8.hpp"
#include "providers/redact.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

namespace {

// Lines at line feeds, a carriage return before one dropped; no empty line after a final one.
std::vector<std::string_view> script_lines(std::string_view script) {
  // The views point into `script`, so they are valid only while its text is. "a\r\n\nb" gives "a",
  // "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = script.size();
    std::string_view line = script.substr(start, end - start);
    // Only a carriage return before a line feed is dropped; one at the end of an unterminated last
    // line stays part of the text.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string with_line_feed(std::string_view line) {
  std::string text(line);
  text += '\n';
  return text;
}

}  // namespace

std::expected<RpcState, AdapterError> rpc_state(
    ProviderKind kind, std::string_view script, UniqueFd stdin_fd,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!is_json_rpc_kind(kind)) {
    if (!script.empty()) {
      std::expected<void, int> written;
      if (deadline) {
        const int flags = ::fcntl(stdin_fd.get(), F_GETFL);
        // On a blocking descriptor a write to a full pipe would wait for the reader, however late,
        // and the deadline could not take effect.
        if (flags >= 0) ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK);
        written = write_all_until(stdin_fd.get(), script, *deadline);
      } else {
        written = write_all(stdin_fd.get(), script);
      }
      if (!written) {
        return std::unexpected(AdapterError::execution(
            "写入提供商标准输入失败：" + (written.error() == ETIMEDOUT
                                              ? std::string("提供商未在时限内读取标准输入")
                                              : error_number_text(written.error()))));
      }
    }
    return RpcState{};  // the descriptor closes here
  }
  const auto lines = script_lines(script);
  if (lines.empty()) {
    return std::unexpected(AdapterError::invalid_request("JSON-RPC 初始化输入缺失"));
  }
  if (auto written = write_all(stdin_fd.get(), with_line_feed(lines[0])); !written) {
    return std::unexpected(AdapterError::execution("写入 JSON-RPC 初始化请求失败：" +
                                                   error_number_text(written.error())));
  }
  RpcState state;
  if (kind == ProviderKind::kCodex) {
    if (lines.size() != 4) {
      return std::unexpected(AdapterError::invalid_request("Codex JSON-RPC 请求序列无效"));
    }
    state.pending.push_back({1, with_line_feed(lines[1]) + with_line_feed(lines[2])});
    state.pending.push_back({2, with_line_feed(lines[3])});
  } else {
    if (lines.size() != 3) {
      return std::unexpected(AdapterError::invalid_request("ACP JSON-RPC 请求序列无效"));
    }
    state.pending.push_back({1, with_line_feed(lines[1])});
    state.pending.push_back({2, with_line_feed(lines[2])});
    state.session_request = acp_session_request(lines[1]);
  }
  state.stdin_fd = std::move(stdin_fd);
  return state;
}

AcpSessionRequest acp_session_request(std::string_view line) {
  AcpSessionRequest request;
  const auto value = json::parse(line, json::Duplicates::kKeepLast);
  if (!value || !value->is_object()) return request;
  const auto method = value->find("method");
  // A missing method, or one that is not a string, compares unequal and leaves this false.
  request.replays_history = method != value->end() && *method == "session/load";
  const auto params = value->find("params");
  if (params != value->end() && params->is_object()) {
    const auto session = params->find("sessionId");
    if (session != params->end() && session->is_string()) request.session_id = *session;
  }
  return request;
}

// An answer whose id releases nothing is a success without a write. At most one entry goes out per
// call, the first with that id.
std::expected<void, AdapterError> advance_rpc(RpcState& rpc, const RpcResponse& response) {
  auto it = rpc.pending.begin();
  while (it != rpc.pending.end() && it->release_id != response.id) ++it;
  if (it == rpc.pending.end()) return {};
  std::string text = std::move(it->text);
  // The text is moved out first because erasing invalidates the iterator. With the entry gone, a
  // second answer with the same id cannot send the request again.
  rpc.pending.erase(it);
  if (text.find(kSessionIdPlaceholder) != std::string::npos) {
    if (!response.session_id) {
      return std::unexpected(AdapterError::invalid_output("JSON-RPC 响应缺少会话标识"));
    }
    // Escaping keeps a quotation mark or backslash in the id from ending the JSON string that
    // holds the placeholder.
    replace_all(text, kSessionIdPlaceholder, json_escape(*response.session_id));
  }
  if (!rpc.stdin_fd) return std::unexpected(AdapterError::invalid_output("JSON-RPC 输入已关闭"));
  if (auto written = write_all(rpc.stdin_fd.get(), text); !written) {
    return std::unexpected(AdapterError::execution("继续写入 JSON-RPC 请求失败：" +
                                                   error_number_text(written.error())));
  }
  return {};
}

std::string json_rpc_error_value(const json::Json& value) {
  if (value.is_string()) return std::string(utf8::trim(value.get_ref<const std::string&>()));
  return json::dump_compact(value);
}

// An object {"code":7,"message":" no ","data":null} yields "code=7", "message=no" and "data=null",
// joined by "；". A message that is blank or not a string is left out, and an error that is neither
// string nor object gives the bare sentence.
std::string json_rpc_error_reason(const json::Json& error) {
  std::vector<std::string> parts;
  if (error.is_string()) {
    const std::string_view trimmed = utf8::trim(error.get_ref<const std::string&>());
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  } else if (error.is_object()) {
    if (const auto code = error.find("code"); code != error.end()) {
      parts.push_back("code=" + json_rpc_error_value(*code));
    }
    if (const auto message = error.find("message");
        message != error.end() && message->is_string()) {
      const std::string_view trimmed = utf8::trim(message->get_ref<const std::string&>());
      if (!trimmed.empty()) parts.push_back("message=" + std::string(trimmed));
    }
    if (const auto data = error.find("data"); data != error.end()) {
      parts.push_back("data=" + json_rpc_error_value(*data));
    }
  }
  std::string reason = "JSON-RPC 响应返回错误";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reason += i == 0 ? "：" : "；";
    reason += parts[i];
  }
  // Redaction comes before the cut, since a credential cut in half might no longer be recognised.
  return truncate_utf8_bytes(redact(reason), kMaxRpcErrorBytes);
}

}  // namespace dravon::providers::adapter
