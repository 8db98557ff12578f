/*
 * Builds three HTTP transports on one endpoint, each with its own time-out and size cap, and sends
 * a request through the one the caller names. Building yields all three or a failure code, so a
 * partly built exchange is never returned. A call adds the credential, passes on the window that
 * may have been set, and reduces a transport failure to its code text.
 */
#include "control_plane/exchange.hpp"

#include <utility>

namespace dravon::control_plane {

namespace limits = http_client_transport::limits;

SecretExchange::SecretExchange(HttpClientTransport default_transport,
                               HttpClientTransport claim_transport,
                               HttpClientTransport lease_transport, std::string credential)
    : default_(std::move(default_transport)),
      claim_(std::move(claim_transport)),
      lease_(std::move(lease_transport)),
      credential_(std::move(credential)) {}

std::expected<SecretExchange, std::string> SecretExchange::for_endpoint(std::string_view endpoint,
                                                                        std::string credential) {
  const auto build = [&](const limits::Budget& budget) {
    return HttpClientTransport::with_timeout(
        endpoint, static_cast<std::uint64_t>(budget.timeout.count()), budget.cap);
  };
  auto default_transport = build(limits::kRunnerDefault);
  auto claim_transport = build(limits::kRunnerClaim);
  auto lease_transport = build(limits::kRunnerLease);
  // All three are built before this check, so when several fail, the first in the order default,
  // claim, lease gives the code. The dereferences below rely on it.
  for (const auto* built : {&default_transport, &claim_transport, &lease_transport}) {
    if (!*built) return std::unexpected(std::string(http_client_transport::code(built->error())));
  }
  return SecretExchange(std::move(*default_transport), std::move(*claim_transport),
                        std::move(*lease_transport), std::move(credential));
}

const HttpClientTransport& SecretExchange::transport(TransportKind kind) const {
  switch (kind) {
    case TransportKind::kClaim:
      return claim_;
    case TransportKind::kLease:
      return lease_;
    case TransportKind::kDefault:
      // Falls out to the return below, which also serves a value outside the enumeration.
      break;
  }
  return default_;
}

std::expected<TransportResponse, std::string> SecretExchange::call_with(
    TransportKind transport, std::string_view method, std::string_view path,
    std::optional<std::string> body, std::optional<std::chrono::nanoseconds> timeout) const {
  http_client_transport::TransportRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.headers.emplace_back("X-Dravon-Runner-Secret", credential_);
  // Presence decides, not length: an empty but present body still gets the content type.
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);

  // `this->` is needed because the parameter `transport` hides the method of that name.
  auto response = this->transport(transport).execute_with_timeout(request, timeout, window_);
  if (!response) return std::unexpected(std::string(http_client_transport::code(response.error())));
  return std::move(*response);
}

}  // namespace dravon::control_plane
