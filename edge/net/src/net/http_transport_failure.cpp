#include <cerrno>

#include "net/http_client_transport.hpp"

namespace dravon::http_client_transport {

std::string_view code(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::EndpointDenied:
      return "CLI_ENDPOINT_DENIED";
    case TransportFailure::DesktopBridgeTokenInvalid:
      return "CLI_DESKTOP_BRIDGE_TOKEN_INVALID";
    case TransportFailure::RequestInvalid:
      return "CLI_HTTP_REQUEST_INVALID";
    case TransportFailure::HeaderInvalid:
      return "CLI_HTTP_HEADER_INVALID";
    case TransportFailure::RequestFailed:
      return "CLI_HTTP_REQUEST_FAILED";
    case TransportFailure::ResponseTooLarge:
      return "CLI_HTTP_RESPONSE_TOO_LARGE";
    case TransportFailure::ResponseInvalid:
      return "CLI_HTTP_RESPONSE_INVALID";
    case TransportFailure::DownloadWriteFailed:
      return "CLI_HTTP_DOWNLOAD_WRITE_FAILED";
    case TransportFailure::ProtocolError:
      return "CLI_HTTP_PROTOCOL_ERROR";
    case TransportFailure::ConnectionRefused:
      return "CLI_HTTP_CONNECTION_REFUSED";
    case TransportFailure::ConnectionReset:
      return "CLI_HTTP_CONNECTION_RESET";
    case TransportFailure::NetworkUnreachable:
      return "CLI_HTTP_NETWORK_UNREACHABLE";
    case TransportFailure::ConnectionClosed:
      return "CLI_HTTP_CONNECTION_CLOSED";
    case TransportFailure::RequestTimeout:
      return "CLI_HTTP_REQUEST_TIMEOUT";
    case TransportFailure::ConnectTimeout:
      return "CLI_HTTP_CONNECT_TIMEOUT";
    case TransportFailure::DnsFailed:
      return "CLI_HTTP_DNS_FAILED";
    case TransportFailure::TlsFailed:
      return "CLI_HTTP_TLS_FAILED";
    case TransportFailure::ProxyFailed:
      return "CLI_HTTP_PROXY_FAILED";
    case TransportFailure::UploadUriInvalid:
      return "CLI_ATTACHMENT_UPLOAD_URI_INVALID";
    case TransportFailure::UploadFailed:
      return "CLI_ATTACHMENT_UPLOAD_FAILED";
    case TransportFailure::UploadResponseInvalid:
      return "CLI_ATTACHMENT_UPLOAD_RESPONSE_INVALID";
  }
  return "CLI_HTTP_REQUEST_FAILED";
}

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
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
          return TransportFailure::ConnectionClosed;
        case ETIMEDOUT:
          return TransportFailure::RequestTimeout;
        default:
          return TransportFailure::RequestFailed;
      }
    case Kind::EndOfStream:
      return TransportFailure::ConnectionClosed;
    case Kind::Timeout:
      switch (failure.phase) {
        case ClientFailure::Phase::Resolving:
          return TransportFailure::DnsFailed;
        case ClientFailure::Phase::Connecting:
          return TransportFailure::ConnectTimeout;
        case ClientFailure::Phase::Exchanging:
          return TransportFailure::RequestTimeout;
      }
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
