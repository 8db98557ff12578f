#pragma once

#include <expected>
#include <string>

#include "base/unique_fd.hpp"
#include "egress_broker/broker_state.hpp"
#include "egress_broker/local_request.hpp"

namespace dravon::egress_broker {

// Serves the one request of a loopback connection and closes it on every path: refusals get
// the stable error and a failure record; development-database requests are answered through
// the attached host. Returns the errno of the last failed write.
std::expected<void, int> handle_connection(UniqueFd connection, BrokerState& state);

// The answer of the development-database route: always 200, with a compact JSON body.
[[nodiscard]] std::string development_database_response(BrokerState& state,
                                                        const DevelopmentDatabase& request);

}  // namespace dravon::egress_broker
