#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "machine_identity/machine_identity.hpp"

// The machine-identity stdio mode: one JSON request on standard input, one JSON answer on
// standard output, the key operation itself done by the machine-identity component.
namespace dravon::native_machine_identity_bridge {

namespace mi = ::dravon_native_machine_identity;

// A failed run: the stable code (written alone to standard error) and the exit code, 2 for a
// fault of the request and 1 for a fault of the component or the answer.
struct Failure {
  std::string code;
  int exit = 1;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The caller trust as the request states it, before it is paired with the platform.
struct CallerTrustRequest {
  mi::CallerTrust form;

  // The component's caller trust when the form belongs to `platform` ("macos" or "windows",
  // exactly); otherwise the caller-trust failure with exit code 2.
  [[nodiscard]] std::expected<mi::CallerTrust, Failure> parse(std::string_view platform) const;
};

enum class Operation { kProbe, kLoadOrCreate, kSign };

// One request; the members beyond the caller trust are those the operation lists (the others
// stay empty).
struct Request {
  Operation operation = Operation::kProbe;
  std::uint8_t schema_version = 0;
  std::string platform;
  CallerTrustRequest caller_trust;
  std::string machine_installation_id;
  std::string scope_key;
  std::string key_reference;
  std::string payload;
};

// Exactly one JSON object holding exactly the operation's members (and the caller trust exactly
// its form's), none repeated; nothing when the text is anything else.
[[nodiscard]] std::optional<Request> parse_request(std::string_view text);

// Reads one request from `input_fd`, answers on `output_fd`.
[[nodiscard]] std::expected<void, Failure> run_stdio(mi::KeyOperations& component, int input_fd = 0,
                                                     int output_fd = 1);

// The mode as the program runs it: this build's component on standard input and output.
[[nodiscard]] std::expected<void, Failure> run_stdio();

}  // namespace dravon::native_machine_identity_bridge
