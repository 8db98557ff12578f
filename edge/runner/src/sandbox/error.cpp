#include "sandbox/error.hpp"

#include "base/code_table.hpp"

namespace dravon::sandbox {
namespace {

using SandboxRow = code_table::Row<SandboxError>;
constexpr SandboxRow kSandboxErrors[] = {
    {SandboxError::InvalidSignature, "InvalidSignature", ""},
    {SandboxError::RepositoryDenied, "RepositoryDenied", ""},
    {SandboxError::PathEscape, "PathEscape", ""},
    {SandboxError::NetworkDenied, "NetworkDenied", ""},
    {SandboxError::WorkspaceIo, "WorkspaceIo", ""},
    {SandboxError::BindingMismatch, "BindingMismatch", ""},
    {SandboxError::InvalidTraceContext, "InvalidTraceContext", ""},
    {SandboxError::IncidentFreezeDenied, "IncidentFreezeDenied", ""},
    {SandboxError::DeadlineDenied, "DeadlineDenied", ""},
    {SandboxError::CapabilityDenied, "CapabilityDenied", ""},
    {SandboxError::KnowledgeMaterialization, "KnowledgeMaterialization", ""},
    {SandboxError::TaskContextDenied, "TaskContextDenied", ""},
};
static_assert(code_table::covers_in_order(kSandboxErrors, &SandboxRow::value,
                                          SandboxError::TaskContextDenied));

using VerificationRow = code_table::Row<WorkspaceVerificationError>;
constexpr VerificationRow kVerificationErrors[] = {
    {WorkspaceVerificationError::AttemptMismatch, "AttemptMismatch", "工作区绑定的执行尝试不一致"},
    {WorkspaceVerificationError::FenceMismatch, "FenceMismatch", "工作区绑定的租约栅栏不一致"},
    {WorkspaceVerificationError::PathChanged, "PathChanged", "工作区根路径与准备记录不一致"},
    {WorkspaceVerificationError::MetadataUnreadable, "MetadataUnreadable",
     "工作区目录元数据不可读取"},
    {WorkspaceVerificationError::NotDirectory, "NotDirectory", "工作区路径不再是目录"},
    {WorkspaceVerificationError::Symlink, "Symlink", "工作区目录被替换为符号链接"},
    {WorkspaceVerificationError::CanonicalUnresolvable, "CanonicalUnresolvable",
     "工作区规范路径无法解析"},
    {WorkspaceVerificationError::CanonicalChanged, "CanonicalChanged", "工作区规范路径已变化"},
    {WorkspaceVerificationError::OutsideRoot, "OutsideRoot", "工作区规范路径已离开沙箱根目录"},
    {WorkspaceVerificationError::IdentityChanged, "IdentityChanged", "工作区目录身份已变化"},
};
static_assert(code_table::covers_in_order(kVerificationErrors, &VerificationRow::value,
                                          WorkspaceVerificationError::IdentityChanged));

}  // namespace

std::string_view sandbox_error_name(SandboxError error) {
  return code_table::row(kSandboxErrors, error).code;
}

std::string_view workspace_verification_message(WorkspaceVerificationError error) {
  return code_table::row(kVerificationErrors, error).message;
}

}  // namespace dravon::sandbox
