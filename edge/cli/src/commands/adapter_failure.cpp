#include "commands/adapter_failure.hpp"

namespace dravon::http {

std::string_view code(AdapterFailure failure) {
  switch (failure) {
    case AdapterFailure::OperationUnavailable:
      return "CLI_OPERATION_UNAVAILABLE";
    case AdapterFailure::AuthRequired:
      return "CLI_AUTH_REQUIRED";
    case AdapterFailure::ArgumentInvalid:
      return "CLI_ARGUMENT_INVALID";
    case AdapterFailure::HttpRequestFailed:
      return "CLI_HTTP_REQUEST_FAILED";
    case AdapterFailure::SessionRequired:
      return "CLI_SESSION_REQUIRED";
    case AdapterFailure::TenantRequired:
      return "CLI_TENANT_REQUIRED";
    case AdapterFailure::WorkspaceRequired:
      return "CLI_WORKSPACE_REQUIRED";
    case AdapterFailure::WorkItemRequired:
      return "CLI_WORK_ITEM_REQUIRED";
    case AdapterFailure::AgentRequired:
      return "CLI_AGENT_REQUIRED";
    case AdapterFailure::FileRequired:
      return "CLI_FILE_REQUIRED";
    case AdapterFailure::CommentRequired:
      return "CLI_COMMENT_REQUIRED";
    case AdapterFailure::CommentBodyRequired:
      return "CLI_COMMENT_BODY_REQUIRED";
    case AdapterFailure::CommentBodyInvalid:
      return "CLI_COMMENT_BODY_INVALID";
    case AdapterFailure::CommentMentionInvalid:
      return "CLI_COMMENT_MENTION_INVALID";
    case AdapterFailure::CommentVersionRequired:
      return "CLI_COMMENT_VERSION_REQUIRED";
    case AdapterFailure::CommentVersionInvalid:
      return "CLI_COMMENT_VERSION_INVALID";
    case AdapterFailure::KnowledgeQueryRequired:
      return "CLI_KNOWLEDGE_QUERY_REQUIRED";
    case AdapterFailure::KnowledgeQueryInvalid:
      return "CLI_KNOWLEDGE_QUERY_INVALID";
    case AdapterFailure::KnowledgeTopKInvalid:
      return "CLI_KNOWLEDGE_TOP_K_INVALID";
    case AdapterFailure::KnowledgeModeInvalid:
      return "CLI_KNOWLEDGE_MODE_INVALID";
    case AdapterFailure::KnowledgeSourceIdsInvalid:
      return "CLI_KNOWLEDGE_SOURCE_IDS_INVALID";
    case AdapterFailure::KnowledgeScoreInvalid:
      return "CLI_KNOWLEDGE_SCORE_INVALID";
    case AdapterFailure::KnowledgeNameRequired:
      return "CLI_KNOWLEDGE_NAME_REQUIRED";
    case AdapterFailure::KnowledgeNameInvalid:
      return "CLI_KNOWLEDGE_NAME_INVALID";
    case AdapterFailure::AttachmentPathRequired:
      return "CLI_ATTACHMENT_PATH_REQUIRED";
    case AdapterFailure::AttachmentWorkspaceInvalid:
      return "CLI_ATTACHMENT_WORKSPACE_INVALID";
    case AdapterFailure::AttachmentNotFound:
      return "CLI_ATTACHMENT_NOT_FOUND";
    case AdapterFailure::AttachmentPathDenied:
      return "CLI_ATTACHMENT_PATH_DENIED";
    case AdapterFailure::AttachmentReadFailed:
      return "CLI_ATTACHMENT_READ_FAILED";
    case AdapterFailure::AttachmentSizeInvalid:
      return "CLI_ATTACHMENT_SIZE_INVALID";
    case AdapterFailure::AttachmentNameInvalid:
      return "CLI_ATTACHMENT_NAME_INVALID";
    case AdapterFailure::AttachmentMediaTypeInvalid:
      return "CLI_ATTACHMENT_MEDIA_TYPE_INVALID";
    case AdapterFailure::AttachmentUploadFailed:
      return "CLI_ATTACHMENT_UPLOAD_FAILED";
    case AdapterFailure::AttachmentUploadInvalid:
      return "CLI_ATTACHMENT_UPLOAD_INVALID";
    case AdapterFailure::AttachmentIdRequired:
      return "CLI_ATTACHMENT_ID_REQUIRED";
    case AdapterFailure::AttachmentIdInvalid:
      return "CLI_ATTACHMENT_ID_INVALID";
    case AdapterFailure::AttachmentOutputRequired:
      return "CLI_ATTACHMENT_OUTPUT_REQUIRED";
    case AdapterFailure::AttachmentDownloadWriteFailed:
      return "CLI_ATTACHMENT_DOWNLOAD_WRITE_FAILED";
    case AdapterFailure::AttachmentDownloadFailed:
      return "CLI_ATTACHMENT_DOWNLOAD_FAILED";
  }
  return "CLI_REMOTE_FAILURE";
}

std::unexpected<std::string> fail(AdapterFailure failure) {
  return std::unexpected(std::string(code(failure)));
}

}  // namespace dravon::http
