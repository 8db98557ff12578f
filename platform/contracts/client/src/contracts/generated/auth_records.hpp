/*
 * Holds the records exchanged while signing in and out. Request bodies offer to_json, while
 * answers offer only wire_type, since they are read and not sent. The deviceSecret of a challenge
 * goes back as the secret of a SecretCredential, and the answer to that poll may carry an
 * AuthSession.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {

// Body of beginCliAuthorizationV1.
struct CliAuthorizationBegin {
  std::string mode;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

// Answer of beginCliAuthorizationV1.
struct CliAuthorizationChallenge {
  std::string id;
  std::string mode;
  std::string deviceSecret;
  // Optional, so a caller that shows the code must handle a challenge without one.
  std::optional<std::string> userCode;
  std::string expiresAt;
  std::int64_t version = 0;

  static const wire::RecordType& wire_type();
};

// Body of pollCliAuthorizationV1: the challenge's device secret.
struct SecretCredential {
  std::string secret;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

struct AuthSession {
  std::string sessionId;
  std::string actorId;
  std::string accessToken;
  std::string refreshToken;
  std::string accessExpiresAt;
  std::string refreshExpiresAt;
  std::int64_t version = 0;

  static const wire::RecordType& wire_type();
};

// Answer of pollCliAuthorizationV1.
struct CliPollResponse {
  std::string status;
  // Empty when the answer brings no session, so test it before use instead of relying on status
  // alone.
  std::optional<AuthSession> session;

  static const wire::RecordType& wire_type();
};

// Body of logoutV1.
struct LogoutRequest {
  std::string sessionId;

  static const wire::RecordType& wire_type();
  [[nodiscard]] std::string to_json() const { return to_compact_json(*this); }
};

}  // namespace dravon_contracts_client
