#pragma once

// The runner's link to its control plane: three transports on one endpoint and the runner's
// credential, sent as the first header of every request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/routes.hpp"
#include "net/http_client_transport.hpp"

namespace dravon::control_plane {

using http_client_transport::HttpClientTransport;
using http_client_transport::RequestWindow;
using http_client_transport::TransportResponse;

// Immutable once built; shared read-only by the attempt's thread and its keep-alive thread.
class SecretExchange {
 public:
  SecretExchange(HttpClientTransport default_transport, HttpClientTransport claim_transport,
                 HttpClientTransport lease_transport, std::string credential);

  // The three transports on `endpoint` with the runner's time-outs and caps: default (5 s,
  // 10 MiB), claim (60 s, 320 MiB) and lease (5 s, 10 MiB).
  [[nodiscard]] static std::expected<SecretExchange, std::string> for_endpoint(
      std::string_view endpoint, std::string credential);

  // Sends one request: `X-Dravon-Runner-Secret` first, then `Content-Type: application/json`
  // only when there is a body. A per-call time-out replaces the transport's own. Every answered
  // status is a response; a failure is the transport's code text.
  [[nodiscard]] std::expected<TransportResponse, std::string> call_with(
      TransportKind transport, std::string_view method, std::string_view path,
      std::optional<std::string> body,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  [[nodiscard]] const HttpClientTransport& transport(TransportKind kind) const;

  // Every request of this exchange (and of its copies made after) ends by the window's end.
  void watch(std::shared_ptr<RequestWindow> window) { window_ = std::move(window); }
  [[nodiscard]] const std::shared_ptr<RequestWindow>& window() const { return window_; }

 private:
  HttpClientTransport default_;
  HttpClientTransport claim_;
  HttpClientTransport lease_;
  std::string credential_;
  std::shared_ptr<RequestWindow> window_;
};

}  // namespace dravon::control_plane
