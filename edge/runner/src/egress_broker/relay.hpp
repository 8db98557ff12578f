#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "egress_broker/broker_state.hpp"
#include "egress_broker/egress_transport.hpp"
#include "egress_broker/local_request.hpp"

// The upstream half of a connection: one call to the platform with the run's credentials, and
// the answer written back to the agent.
namespace dravon::egress_broker {

inline constexpr std::uint64_t kRelayCap = 33'554'432;
inline constexpr std::uint64_t kDocumentPagesRelayCap = 88'080'384;

// The call for an accepted request: method, URL, headers in wire order and body; nothing when a
// header value could not be sent. Takes an approved E10 digest when the request carries one.
[[nodiscard]] std::optional<egress_transport::UpstreamRequest> upstream_request(
    const LocalRequest& request, BrokerState& state);

// Sends the call and answers the agent on `fd`; returns the errno of a failed write to it.
std::expected<void, int> relay(int fd, const LocalRequest& request, BrokerState& state);

}  // namespace dravon::egress_broker
