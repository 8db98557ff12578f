#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "egress_broker/broker_state.hpp"
#include "egress_broker/byte_source.hpp"
#include "egress_broker/request_types.hpp"

// The strict reader of the one HTTP/1.1 request that the agent sends on each connection.
namespace dravon::egress_broker {

inline constexpr std::size_t kReadPiece = 2048;
// A head, its blank line included, may end at byte kMaxHeadBytes + 1 at the latest.
inline constexpr std::size_t kMaxHeadBytes = 32767;

// Reads the head, parses it strictly, checks Host, Authorization and the optional headers,
// then routes the request and reads its body. Never writes to the source.
[[nodiscard]] std::expected<LocalRequest, LocalRequestError> read_local_request(ByteSource& source,
                                                                                BrokerState& state);

// The first half of that: the head, read and checked up to the proof it carries (the bearer key,
// or the shape of a capability target). Nothing of the body is read; the optional headers are
// checked by the route (route_request).
[[nodiscard]] std::expected<RequestHead, LocalRequestError> read_checked_head(
    ByteSource& source, const BrokerState& state);

// Reading and line checks of the head alone (no Host or Authorization checks).
[[nodiscard]] std::expected<RequestHead, LocalRequestError> read_request_head(ByteSource& source);

// Stores a trimmed value in an empty slot; an empty, overlong or repeated value is refused.
[[nodiscard]] std::expected<void, LocalRequestError> assign_once(std::optional<std::string>& slot,
                                                                 std::string_view value);

}  // namespace dravon::egress_broker
