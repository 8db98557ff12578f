#pragma once

#include <string_view>

namespace dravon::sandbox {

// Why a workspace could not be prepared, restored or given its environment. The text form is
// the variant name; the execution loop embeds it in its own failure messages.
enum class SandboxError {
  InvalidSignature,
  RepositoryDenied,
  PathEscape,
  NetworkDenied,
  WorkspaceIo,
  BindingMismatch,
  InvalidTraceContext,
  IncidentFreezeDenied,
  DeadlineDenied,
  CapabilityDenied,
  KnowledgeMaterialization,
  TaskContextDenied,
};

[[nodiscard]] std::string_view sandbox_error_name(SandboxError error);

// Why a prepared workspace may no longer be used for a spawn.
enum class WorkspaceVerificationError {
  AttemptMismatch,
  FenceMismatch,
  PathChanged,
  MetadataUnreadable,
  NotDirectory,
  Symlink,
  CanonicalUnresolvable,
  CanonicalChanged,
  OutsideRoot,
  IdentityChanged,
};

[[nodiscard]] std::string_view workspace_verification_message(WorkspaceVerificationError error);

}  // namespace dravon::sandbox
