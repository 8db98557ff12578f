#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "egress_broker/egress_transport.hpp"
#include "egress_broker/stable_error.hpp"

// How the broker judges the platform's answers and the upstream client's failures.
namespace dravon::egress_broker {

// The stable failure of a call that ended before its answer head.
[[nodiscard]] EgressFailure classify_upstream_error(const egress_transport::Outcome& outcome);

// The I/O kind written in the stream-end line of a relay whose body read failed.
[[nodiscard]] std::string_view stream_end_cause(const egress_transport::Outcome& outcome);

// The provider receipt of an answer relayed from the model provider, if it carries one.
[[nodiscard]] std::optional<std::string> provider_response_receipt(
    const egress_transport::AnswerHead& head);
// The answer's Content-Type for the failure log: itself when short and printable, else
// "invalid_header_value"; nothing without one.
[[nodiscard]] std::optional<std::string> diagnostic_response_content_type(
    const egress_transport::AnswerHead& head);
[[nodiscard]] bool valid_response_content_type(std::string_view value);

// True once the agent has closed its side of `fd` (peeks, never consumes).
[[nodiscard]] bool agent_gone(int fd);

}  // namespace dravon::egress_broker
