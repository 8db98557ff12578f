#pragma once

#include <expected>
#include <string>
#include <string_view>

// The adapter's own failures. It has no messages: each leaves as its bare code text, which the
// pipeline turns into the error shown (a platform problem's code passes through the same way).
namespace dravon::http {

enum class AdapterFailure {
  OperationUnavailable,
  AuthRequired,
  ArgumentInvalid,
  HttpRequestFailed,
  AnswerUnreadable,
  SessionRequired,
  TenantRequired,
  WorkspaceRequired,
  WorkItemRequired,
  AgentRequired,
  FileRequired,
  CommentRequired,
  CommentBodyRequired,
  CommentBodyInvalid,
  CommentMentionInvalid,
  CommentVersionRequired,
  CommentVersionInvalid,
  KnowledgeQueryRequired,
  KnowledgeQueryInvalid,
  KnowledgeTopKInvalid,
  KnowledgeModeInvalid,
  KnowledgeSourceIdsInvalid,
  KnowledgeScoreInvalid,
  KnowledgeNameRequired,
  KnowledgeNameInvalid,
  AttachmentPathRequired,
  AttachmentWorkspaceInvalid,
  AttachmentNotFound,
  AttachmentPathDenied,
  AttachmentReadFailed,
  AttachmentSizeInvalid,
  AttachmentNameInvalid,
  AttachmentMediaTypeInvalid,
  AttachmentUploadFailed,
  AttachmentUploadInvalid,
  AttachmentIdRequired,
  AttachmentIdInvalid,
  AttachmentOutputRequired,
  AttachmentDownloadWriteFailed,
  AttachmentDownloadFailed,
};
inline constexpr AdapterFailure kLastAdapterFailure = AdapterFailure::AttachmentDownloadFailed;

// The stable code text, e.g. "CLI_ATTACHMENT_PATH_DENIED".
[[nodiscard]] std::string_view code(AdapterFailure failure);

// The failure as the adapter returns it.
[[nodiscard]] std::unexpected<std::string> fail(AdapterFailure failure);

}  // namespace dravon::http
