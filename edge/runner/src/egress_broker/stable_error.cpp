/*
 * Formats the broker's own error answers, writes bytes to the agent's socket and records one-shot
 * capabilities found in JSON answers. An error is built whole and then sent by a loop that
 * finishes partial writes. The two remember functions take a URI out of a body, check it with a
 * target matcher of the route table and insert it into an issued set of the shared BrokerState.
 */
#include "egress_broker/stable_error.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "egress_broker/routes.hpp"

namespace dravon::egress_broker {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Upstream Response";
  }
}

std::string stable_error_response(std::uint16_t status, std::string_view code) {
  // Fixed member order, so written out rather than through the sorted JSON value.
  std::string body;
  // The code goes in three times as it stands, so it must hold nothing that JSON would escape,
  // such as a quote or a backslash.
  body.append(R"({"code":")").append(code);
  body.append(R"(","error":{"code":")").append(code);
  body.append(R"(","message":")").append(code);
  body.append(R"("},"status":)").append(std::to_string(status)).append("}");
  std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
  response.append(reason_phrase(status));
  response.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  response.append(std::to_string(body.size()));
  response.append("\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  response.append(body);
  return response;
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
#ifdef __APPLE__
  constexpr int kFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#else
  constexpr int kFlags = MSG_NOSIGNAL;
#endif
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), kFlags);
    if (n < 0) {
      // A signal that interrupts the call before a byte went out is no failure; the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The socket may take only part: with 100 bytes left and 60 accepted, the loop goes on with
    // the last 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_stable_error(int fd, std::uint16_t status, std::string_view code) {
  return send_all(fd, stable_error_response(status, code));
}

namespace {

// The string member `name` of a JSON object answer.
std::optional<std::string> string_member(std::string_view body, std::string_view name) {
  // A repeated member makes the whole body unusable, so no choice between two URIs is ever made.
  const auto value = json::parse(body, json::Duplicates::kReject);
  if (!value) return std::nullopt;
  return json::string_copy_at(*value, name);
}

}  // namespace

bool remember_attachment_download(BrokerState& state, std::string_view body) {
  const auto uri = string_member(body, "contentUri");
  if (!uri) return false;
  auto token = attachment_download_capability(*uri);
  return token && state.issued_downloads.insert(std::move(*token));
}

bool remember_attachment_upload(BrokerState& state, std::string_view body) {
  // A download is remembered by its token alone, an upload by its whole URI.
  auto uri = string_member(body, "uploadUri");
  if (!uri || !attachment_upload_content_target(*uri)) return false;
  return state.issued_uploads.insert(std::move(*uri));
}

}  // namespace dravon::egress_broker
