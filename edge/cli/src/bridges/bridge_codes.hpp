#pragma once

#include "core/cli_error.hpp"

// The desktop bridges' own failures: the worker's side of the credential hand-off and the hidden
// mode that checks a hand-off's peer. Each has one row in the table of bridge_codes.cpp: its
// stable code text, its fixed message and its exit code (3 for all of them).
namespace dravon::bridges {

enum class BridgeCode {
  kHandoffEnvironmentInvalid,
  kHandoffEndpointInvalid,
  kHandoffNonceInvalid,
  kHandoffBindingInvalid,
  kHandoffRequestInvalid,
  kHandoffConnectFailed,
  kHandoffWriteFailed,
  kHandoffReadFailed,
  kHandoffResponseInvalid,
  kPeerPidInvalid,
  kPeerResponseFailed,
  kPeerResponseInvalid,
};
// The table checks that it covers every code up to this one; a new code goes before it.
inline constexpr BridgeCode kLastBridgeCode = BridgeCode::kPeerResponseInvalid;

// The error with the table's message and exit code.
[[nodiscard]] cli::CliError bridge_error(BridgeCode code);

}  // namespace dravon::bridges
