/*
 * Turns a failed exchange into a TransportFailure, and a TransportFailure into its fixed text
 * code. The mapping starts from the kind of a ClientFailure and looks at the OS error number or
 * the phase only where the kind alone does not settle the answer. The text lookup uses the enum
 * value as an index into a constant table, so it depends on the row order, which is checked at
 * compile time. Neither step changes shared state, so calls may come in any order.
 */
#include <cerrno>
#include <cstddef>

#include "base/code_table.hpp"
#include "net/http_client_transport.hpp"

namespace dravon::http_client_transport {

namespace {

struct CodeRow {
  TransportFailure failure;
  std::string_view code;
};

// Rows must stay in the enum's order, because code() indexes by value and does not compare the
// failure field. That field exists for the check below.
constexpr CodeRow kCodes[] = {
    {TransportFailure::EndpointDenied, "CLI_ENDPOINT_DENIED"},
    {TransportFailure::DesktopBridgeTokenInvalid, "CLI_DESKTOP_BRIDGE_TOKEN_INVALID"},
    {TransportFailure::RequestInvalid, "CLI_HTTP_REQUEST_INVALID"},
    {TransportFailure::HeaderInvalid, "CLI_HTTP_HEADER_INVALID"},
    {TransportFailure::RequestFailed, "CLI_HTTP_REQUEST_FAILED"},
    {TransportFailure::ResponseTooLarge, "CLI_HTTP_RESPONSE_TOO_LARGE"},
    {TransportFailure::ResponseInvalid, "CLI_HTTP_RESPONSE_INVALID"},
    {TransportFailure::DownloadWriteFailed, "CLI_HTTP_DOWNLOAD_WRITE_FAILED"},
    {TransportFailure::ProtocolError, "CLI_HTTP_PROTOCOL_ERROR"},
    {TransportFailure::ConnectionRefused, "CLI_HTTP_CONNECTION_REFUSED"},
    {TransportFailure::ConnectionReset, "CLI_HTTP_CONNECTION_RESET"},
    {TransportFailure::NetworkUnreachable, "CLI_HTTP_NETWORK_UNREACHABLE"},
    {TransportFailure::ConnectionClosed, "CLI_HTTP_CONNECTION_CLOSED"},
    {TransportFailure::RequestTimeout, "CLI_HTTP_REQUEST_TIMEOUT"},
    {TransportFailure::ConnectTimeout, "CLI_HTTP_CONNECT_TIMEOUT"},
    {TransportFailure::DnsFailed, "CLI_HTTP_DNS_FAILED"},
    {TransportFailure::TlsFailed, "CLI_HTTP_TLS_FAILED"},
    {TransportFailure::ProxyFailed, "CLI_HTTP_PROXY_FAILED"},
    {TransportFailure::UploadUriInvalid, "CLI_ATTACHMENT_UPLOAD_URI_INVALID"},
    {TransportFailure::UploadFailed, "CLI_ATTACHMENT_UPLOAD_FAILED"},
    {TransportFailure::UploadResponseInvalid, "CLI_ATTACHMENT_UPLOAD_RESPONSE_INVALID"},
};

// Without this check a misplaced row would still compile, and code() would return the text of a
// different failure.
static_assert(code_table::covers_in_order(kCodes, &CodeRow::failure, kLastTransportFailure),
              "one row per TransportFailure, in its order");

}  // namespace

// The value must be an enumerator up to kLastTransportFailure, since the index is not
// range-checked. The view refers to a string literal, so it stays valid for the life of the
// program.
std::string_view code(TransportFailure failure) {
  return kCodes[static_cast<std::size_t>(failure)].code;
}

// For example, kind Os with EPIPE gives ConnectionClosed, which code() turns into
// CLI_HTTP_CONNECTION_CLOSED.
TransportFailure http_transport_failure(const ClientFailure& failure) {
  using Kind = ClientFailure::Kind;
  switch (failure.kind) {
    case Kind::Protocol:
      return TransportFailure::ProtocolError;
    case Kind::Os:
      switch (failure.os_error) {
        case ECONNREFUSED:
          return TransportFailure::ConnectionRefused;
        case ECONNRESET:
          return TransportFailure::ConnectionReset;
        case EHOSTUNREACH:
        case ENETUNREACH:
          return TransportFailure::NetworkUnreachable;
        // These errors come from using a connection that is already gone, so they share the result
        // of EndOfStream below.
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
          return TransportFailure::ConnectionClosed;
        // The phase is not consulted here: an ETIMEDOUT while connecting is still RequestTimeout,
        // unlike a Kind::Timeout in the same phase.
        case ETIMEDOUT:
          return TransportFailure::RequestTimeout;
        default:
          return TransportFailure::RequestFailed;
      }
    case Kind::EndOfStream:
      return TransportFailure::ConnectionClosed;
    case Kind::Timeout:
      switch (failure.phase) {
        // Running out of time while resolving counts as a DNS failure, not as a time-out.
        case ClientFailure::Phase::Resolving:
          return TransportFailure::DnsFailed;
        case ClientFailure::Phase::Connecting:
          return TransportFailure::ConnectTimeout;
        case ClientFailure::Phase::Exchanging:
          return TransportFailure::RequestTimeout;
      }
      // Reached only if the phase holds none of the listed values.
      return TransportFailure::RequestTimeout;
    case Kind::HostNotFound:
      return TransportFailure::DnsFailed;
    case Kind::Tls:
      return TransportFailure::TlsFailed;
    case Kind::ProxyTunnel:
      return TransportFailure::ProxyFailed;
    case Kind::Other:
      return TransportFailure::RequestFailed;
  }
  return TransportFailure::RequestFailed;
}

}  // namespace dravon::http_client_transport
