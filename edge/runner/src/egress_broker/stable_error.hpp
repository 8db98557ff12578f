#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "egress_broker/broker_state.hpp"

// How the broker answers the agent when it refuses or fails, and the capabilities it issues
// from the platform's answers.
namespace dravon::egress_broker {

inline constexpr std::string_view kBrokerRejected = "MODEL_EGRESS_BROKER_REJECTED";

// One failure: what the agent is told (code, status) and what the failure log records.
struct EgressFailure {
  std::string_view code;
  std::string_view source;
  std::string_view stage;
  std::string_view cause;
  std::uint16_t http_status = 502;

  friend bool operator==(const EgressFailure&, const EgressFailure&) = default;
};

[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// The whole stable error answer: status line, five headers and the JSON body.
[[nodiscard]] std::string stable_error_response(std::uint16_t status, std::string_view code);

// Writes every byte to the agent's socket without raising SIGPIPE; the errno of a failure.
[[nodiscard]] std::expected<void, int> send_all(int fd, std::string_view bytes);

[[nodiscard]] std::expected<void, int> write_stable_error(int fd, std::uint16_t status,
                                                          std::string_view code);

// Issue a one-shot capability from a successful answer; false when the answer does not hold
// one of the required form, or the same one is already issued.
[[nodiscard]] bool remember_attachment_download(BrokerState& state, std::string_view body);
[[nodiscard]] bool remember_attachment_upload(BrokerState& state, std::string_view body);

}  // namespace dravon::egress_broker
