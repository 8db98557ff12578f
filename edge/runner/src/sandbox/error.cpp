#include "sandbox/error.hpp"

namespace dravon::sandbox {

std::string_view sandbox_error_name(SandboxError error) {
  switch (error) {
    case SandboxError::InvalidSignature:
      return "InvalidSignature";
    case SandboxError::RepositoryDenied:
      return "RepositoryDenied";
    case SandboxError::PathEscape:
      return "PathEscape";
    case SandboxError::NetworkDenied:
      return "NetworkDenied";
    case SandboxError::WorkspaceIo:
      return "WorkspaceIo";
    case SandboxError::BindingMismatch:
      return "BindingMismatch";
    case SandboxError::InvalidTraceContext:
      return "InvalidTraceContext";
    case SandboxError::IncidentFreezeDenied:
      return "IncidentFreezeDenied";
    case SandboxError::DeadlineDenied:
      return "DeadlineDenied";
    case SandboxError::CapabilityDenied:
      return "CapabilityDenied";
    case SandboxError::KnowledgeMaterialization:
      return "KnowledgeMaterialization";
    case SandboxError::TaskContextDenied:
      return "TaskContextDenied";
  }
  return "WorkspaceIo";
}

std::string_view workspace_verification_message(WorkspaceVerificationError error) {
  switch (error) {
    case WorkspaceVerificationError::AttemptMismatch:
      return "工作区绑定的执行尝试不一致";
    case WorkspaceVerificationError::FenceMismatch:
      return "工作区绑定的租约栅栏不一致";
    case WorkspaceVerificationError::PathChanged:
      return "工作区根路径与准备记录不一致";
    case WorkspaceVerificationError::MetadataUnreadable:
      return "工作区目录元数据不可读取";
    case WorkspaceVerificationError::NotDirectory:
      return "工作区路径不再是目录";
    case WorkspaceVerificationError::Symlink:
      return "工作区目录被替换为符号链接";
    case WorkspaceVerificationError::CanonicalUnresolvable:
      return "工作区规范路径无法解析";
    case WorkspaceVerificationError::CanonicalChanged:
      return "工作区规范路径已变化";
    case WorkspaceVerificationError::OutsideRoot:
      return "工作区规范路径已离开沙箱根目录";
    case WorkspaceVerificationError::IdentityChanged:
      return "工作区目录身份已变化";
  }
  return "工作区目录元数据不可读取";
}

}  // namespace dravon::sandbox
