/*
 * Turns the two sandbox error enums into text through constant tables, one table for each enum.
 * Each public function looks up the row of its enumerator and returns one column: the code for a
 * SandboxError, the Chinese message for a WorkspaceVerificationError. The tables are checked at
 * compile time and nothing is allocated.
 */
#include "sandbox/error.hpp"

#include "base/code_table.hpp"

namespace dravon::sandbox {
namespace {

using SandboxRow = code_table::Row<SandboxError>;
// Rows follow the declaration order of the enum. Only the code column is read for these errors,
// and its text ends up in failure messages of the execution loop.
constexpr SandboxRow kSandboxErrors[] = {
    {SandboxError::kInvalidSignature, "InvalidSignature", ""},
    {SandboxError::kRepositoryDenied, "RepositoryDenied", ""},
    {SandboxError::kPathEscape, "PathEscape", ""},
    {SandboxError::kNetworkDenied, "NetworkDenied", ""},
    {SandboxError::kWorkspaceIo, "WorkspaceIo", ""},
    {SandboxError::kBindingMismatch, "BindingMismatch", ""},
    {SandboxError::kInvalidTraceContext, "InvalidTraceContext", ""},
    {SandboxError::kIncidentFreezeDenied, "IncidentFreezeDenied", ""},
    {SandboxError::kDeadlineDenied, "DeadlineDenied", ""},
    {SandboxError::kCapabilityDenied, "CapabilityDenied", ""},
    {SandboxError::kKnowledgeMaterialization, "KnowledgeMaterialization", ""},
    {SandboxError::kTaskContextDenied, "TaskContextDenied", ""},
};
// The last enumerator is named by hand, so one appended after it needs both a new row and a change
// here.
static_assert(code_table::covers_in_order(kSandboxErrors, &SandboxRow::value,
                                          SandboxError::kTaskContextDenied));

using VerificationRow = code_table::Row<WorkspaceVerificationError>;
// Same order rule as above. Here the message column is the one returned.
constexpr VerificationRow kVerificationErrors[] = {
    {WorkspaceVerificationError::kAttemptMismatch, "AttemptMismatch", "工作区绑定的执行尝试不一致"},
    {WorkspaceVerificationError::kFenceMismatch, "FenceMismatch", "工作区绑定的租约栅栏不一致"},
    {WorkspaceVerificationError::kPathChanged, "PathChanged", "工作区根路径与准备记录不一致"},
    {WorkspaceVerificationError::kMetadataUnreadable, "MetadataUnreadable",
     "工作区目录元数据不可读取"},
    {WorkspaceVerificationError::kNotDirectory, "NotDirectory", "工作区路径不再是目录"},
    {WorkspaceVerificationError::kSymlink, "Symlink", "工作区目录被替换为符号链接"},
    {WorkspaceVerificationError::kCanonicalUnresolvable, "CanonicalUnresolvable",
     "工作区规范路径无法解析"},
    {WorkspaceVerificationError::kCanonicalChanged, "CanonicalChanged", "工作区规范路径已变化"},
    {WorkspaceVerificationError::kOutsideRoot, "OutsideRoot", "工作区规范路径已离开沙箱根目录"},
    {WorkspaceVerificationError::kIdentityChanged, "IdentityChanged", "工作区目录身份已变化"},
};
// Must likewise name the last enumerator of its enum.
static_assert(code_table::covers_in_order(kVerificationErrors, &VerificationRow::value,
                                          WorkspaceVerificationError::kIdentityChanged));

}  // namespace

// The view refers to a string literal, so callers may keep it.
std::string_view sandbox_error_name(SandboxError error) {
  return code_table::row(kSandboxErrors, error).code;
}

// Returns the message, not the code such as "PathChanged".
std::string_view workspace_verification_message(WorkspaceVerificationError error) {
  return code_table::row(kVerificationErrors, error).message;
}

}  // namespace dravon::sandbox
