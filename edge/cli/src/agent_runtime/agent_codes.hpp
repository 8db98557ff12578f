#pragma once

#include <string_view>

#include "core/cli_error.hpp"

// The local `agent` actions' own failures. Each has one row in the table of agent_codes.cpp: its
// stable code text, its message where it never varies and its exit code (1 for a runtime or
// Node.js that cannot be found, read, matched or started, 2 for the user's own mistakes).
namespace dravon::local_agent {

enum class AgentCode {
  kRuntimeMissing,
  kRuntimeLocationFailed,
  kRuntimeConfigInvalid,
  kRuntimeSha256Invalid,
  kRuntimePathInvalid,
  // The same code where a runtime file's details cannot be read: exit 1.
  kRuntimePathUnreadable,
  kRuntimeNotExecutable,
  kRuntimeIdentityInvalid,
  kRuntimeReadFailed,
  kRuntimeVersionInvalid,
  kRuntimeVersionUnsupported,
  kRuntimeVersionMismatch,
  kRuntimeIntegrityFailed,
  kRuntimeManifestInvalid,
  kRuntimeManifestReadFailed,
  kRuntimeStartFailed,
  kNodeMissing,
  kNodePathInvalid,
  kNodeInvalid,
  kNodeVersionInvalid,
  kNodeVersionUnsupported,
  kTaskRequired,
  kAcpArgumentInvalid,
  kAcpApprovalInvalid,
  kSessionRequired,
  kSessionInvalid,
  kStatusArgumentInvalid,
  kDoctorArgumentInvalid,
  kSetupArgumentInvalid,
  kInteractiveRequired,
  kModelCommandInvalid,
  kModelOptionInvalid,
  kModelScopeInvalid,
  kModelScopeConflict,
  kProvidersCommandInvalid,
  kProvidersOptionInvalid,
  kConfigCommandInvalid,
  kConfigScopeInvalid,
  kConfigScopeConflict,
  kOptionUnknown,
  kOptionInvalid,
  kCwdInvalid,
  kInformationArgumentInvalid,
  kLocalActionInvalid,
};
// The table checks that it covers every code up to this one; a new code goes before it.
inline constexpr AgentCode kLastAgentCode = AgentCode::kLocalActionInvalid;

// The error with the table's message, for codes whose message never varies.
[[nodiscard]] cli::CliError agent_error(AgentCode code);

// The same with a message of the caller's, for codes whose message says what was wrong.
[[nodiscard]] cli::CliError agent_error(AgentCode code, std::string_view message);

}  // namespace dravon::local_agent
