#pragma once

#include <string_view>

namespace dravon::sandbox {

// Why a workspace could not be prepared, restored or given its environment. The text form
// (`sandbox_error_name`) is the name without the `k`, e.g. "InvalidSignature"; the execution loop
// embeds it in its own failure messages.
enum class SandboxError {
  kInvalidSignature,
  kRepositoryDenied,
  kPathEscape,
  kNetworkDenied,
  kWorkspaceIo,
  kBindingMismatch,
  kInvalidTraceContext,
  kIncidentFreezeDenied,
  kDeadlineDenied,
  kCapabilityDenied,
  kKnowledgeMaterialization,
  kTaskContextDenied,
};

[[nodiscard]] std::string_view sandbox_error_name(SandboxError error);

// Why a prepared workspace may no longer be used for a spawn.
enum class WorkspaceVerificationError {
  kAttemptMismatch,
  kFenceMismatch,
  kPathChanged,
  kMetadataUnreadable,
  kNotDirectory,
  kSymlink,
  kCanonicalUnresolvable,
  kCanonicalChanged,
  kOutsideRoot,
  kIdentityChanged,
};

[[nodiscard]] std::string_view workspace_verification_message(WorkspaceVerificationError error);

}  // namespace dravon::sandbox
