#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The broker's upstream client: one HTTP/1.1 call per connection of the agent, with waiting
// limits of its own, ended within one poll interval when the agent leaves or the broker stops.
namespace dravon::egress_transport {

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds request_head{10'000};
  std::chrono::milliseconds request_body{30'000};
  std::chrono::milliseconds answer_head{180'000};  // from the connection, never moved
  std::chrono::milliseconds idle{300'000};         // restarts at every answer byte after the head
  std::chrono::milliseconds poll{100};
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct UpstreamRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  HeaderFields headers;                  // sent in this order
  std::optional<std::string_view> body;  // the caller keeps the bytes alive for the call
};

struct AnswerHead {
  std::uint16_t status = 0;
  HeaderFields headers;  // names as received

  // The value of the first header of this name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Why a call ended without completing.
enum class Failure : std::uint8_t {
  kNone,
  kResolve,  // no address for the name
  kConnect,  // no connection to any address
  kTls,      // handshake or verification
  kConnectTimeout,
  kRequestHeadTimeout,
  kRequestBodyTimeout,
  kAnswerHeadTimeout,
  kIdleTimeout,
  kAborted,   // the agent left or the broker stops
  kReceiver,  // the answer's receiver refused more bytes
  kNothing,   // the connection closed without an answer
  kIo,        // sending or receiving failed; see `os_error`
  kPartial,   // the body ended before its announced length
  kInvalid,   // a malformed answer: status line, head, chunking
  kOther,
};

struct Outcome {
  Failure failure = Failure::kNone;
  int os_error = 0;              // errno of an I/O failure
  bool head_received = false;    // a final answer head arrived
  std::uint64_t body_bytes = 0;  // answer body bytes handed to the receiver
};

// What the caller does with the answer as it arrives. Returning false from either stops the
// call (the outcome's failure is then kReceiver).
struct Receiver {
  std::function<bool(const AnswerHead&)> head;
  std::function<bool(std::string_view)> body;
};

// True once the agent has gone; looked at every poll interval.
using Probe = std::function<bool()>;

// Sends the request and hands the answer to the receiver; returns when the call has ended.
// Never follows redirects, never uses a proxy or a kept connection; TLS is verified against
// SSL_CERT_FILE/SSL_CERT_DIR when set, else libcurl's store.
[[nodiscard]] Outcome perform(const UpstreamRequest& request, const Limits& limits,
                              const std::atomic<bool>& stop, const Probe& probe,
                              const Receiver& receiver);

}  // namespace dravon::egress_transport
