/*
 * Gives each AdapterFailure its code text through a constant table indexed by the enumerator's
 * value. code does the lookup, and fail wraps a copy of the text as an error result. A
 * compile-time check ties the table to the enum, which is why the lookup needs neither a search
 * nor a range test.
 */
#include "commands/adapter_failure.hpp"

#include "base/code_table.hpp"

namespace dravon::http {
namespace {

// The failure field exists for the compile-time check below; the lookup goes by position and does
// not read it.
struct CodeRow {
  AdapterFailure failure;
  std::string_view code;
};

// Rows follow the enum's order, so a new failure needs its row at the same place. The text cannot
// be derived from the enumerator's name: AnswerUnreadable gives "CLI_REMOTE_FAILURE".
constexpr CodeRow kCodes[] = {
    {AdapterFailure::OperationUnavailable, "CLI_OPERATION_UNAVAILABLE"},
    {AdapterFailure::AuthRequired, "CLI_AUTH_REQUIRED"},
    {AdapterFailure::ArgumentInvalid, "CLI_ARGUMENT_INVALID"},
    {AdapterFailure::HttpRequestFailed, "CLI_HTTP_REQUEST_FAILED"},
    {AdapterFailure::AnswerUnreadable, "CLI_REMOTE_FAILURE"},
    {AdapterFailure::SessionRequired, "CLI_SESSION_REQUIRED"},
    {AdapterFailure::TenantRequired, "CLI_TENANT_REQUIRED"},
    {AdapterFailure::WorkspaceRequired, "CLI_WORKSPACE_REQUIRED"},
    {AdapterFailure::WorkItemRequired, "CLI_WORK_ITEM_REQUIRED"},
    {AdapterFailure::AgentRequired, "CLI_AGENT_REQUIRED"},
    {AdapterFailure::FileRequired, "CLI_FILE_REQUIRED"},
    {AdapterFailure::CommentRequired, "CLI_COMMENT_REQUIRED"},
    {AdapterFailure::CommentBodyRequired, "CLI_COMMENT_BODY_REQUIRED"},
    {AdapterFailure::CommentBodyInvalid, "CLI_COMMENT_BODY_INVALID"},
    {AdapterFailure::CommentMentionInvalid, "CLI_COMMENT_MENTION_INVALID"},
    {AdapterFailure::CommentVersionRequired, "CLI_COMMENT_VERSION_REQUIRED"},
    {AdapterFailure::CommentVersionInvalid, "CLI_COMMENT_VERSION_INVALID"},
    {AdapterFailure::KnowledgeQueryRequired, "CLI_KNOWLEDGE_QUERY_REQUIRED"},
    {AdapterFailure::KnowledgeQueryInvalid, "CLI_KNOWLEDGE_QUERY_INVALID"},
    {AdapterFailure::KnowledgeTopKInvalid, "CLI_KNOWLEDGE_TOP_K_INVALID"},
    {AdapterFailure::KnowledgeModeInvalid, "CLI_KNOWLEDGE_MODE_INVALID"},
    {AdapterFailure::KnowledgeSourceIdsInvalid, "CLI_KNOWLEDGE_SOURCE_IDS_INVALID"},
    {AdapterFailure::KnowledgeScoreInvalid, "CLI_KNOWLEDGE_SCORE_INVALID"},
    {AdapterFailure::KnowledgeNameRequired, "CLI_KNOWLEDGE_NAME_REQUIRED"},
    {AdapterFailure::KnowledgeNameInvalid, "CLI_KNOWLEDGE_NAME_INVALID"},
    {AdapterFailure::AttachmentPathRequired, "CLI_ATTACHMENT_PATH_REQUIRED"},
    {AdapterFailure::AttachmentWorkspaceInvalid, "CLI_ATTACHMENT_WORKSPACE_INVALID"},
    {AdapterFailure::AttachmentNotFound, "CLI_ATTACHMENT_NOT_FOUND"},
    {AdapterFailure::AttachmentPathDenied, "CLI_ATTACHMENT_PATH_DENIED"},
    {AdapterFailure::AttachmentReadFailed, "CLI_ATTACHMENT_READ_FAILED"},
    {AdapterFailure::AttachmentSizeInvalid, "CLI_ATTACHMENT_SIZE_INVALID"},
    {AdapterFailure::AttachmentNameInvalid, "CLI_ATTACHMENT_NAME_INVALID"},
    {AdapterFailure::AttachmentMediaTypeInvalid, "CLI_ATTACHMENT_MEDIA_TYPE_INVALID"},
    {AdapterFailure::AttachmentUploadFailed, "CLI_ATTACHMENT_UPLOAD_FAILED"},
    {AdapterFailure::AttachmentUploadInvalid, "CLI_ATTACHMENT_UPLOAD_INVALID"},
    {AdapterFailure::AttachmentIdRequired, "CLI_ATTACHMENT_ID_REQUIRED"},
    {AdapterFailure::AttachmentIdInvalid, "CLI_ATTACHMENT_ID_INVALID"},
    {AdapterFailure::AttachmentOutputRequired, "CLI_ATTACHMENT_OUTPUT_REQUIRED"},
    {AdapterFailure::AttachmentDownloadWriteFailed, "CLI_ATTACHMENT_DOWNLOAD_WRITE_FAILED"},
    {AdapterFailure::AttachmentDownloadFailed, "CLI_ATTACHMENT_DOWNLOAD_FAILED"},
};

// A row missing or out of order would make code return another failure's text, so it stops the
// build instead. kLastAdapterFailure has to move along when an enumerator is appended.
static_assert(code_table::covers_in_order(kCodes, &CodeRow::failure, kLastAdapterFailure),
              "one row per AdapterFailure, in its order");

}  // namespace

std::string_view code(AdapterFailure failure) {
  // ArgumentInvalid has the value 2 and so picks the third row. The view refers to a string
  // literal and stays valid for the whole run.
  return kCodes[static_cast<std::size_t>(failure)].code;
}

std::unexpected<std::string> fail(AdapterFailure failure) {
  // The text is copied into an owning string because callers return std::string errors; the
  // unexpected converts to a std::expected of whatever value type they declare.
  return std::unexpected(std::string(code(failure)));
}

}  // namespace dravon::http
