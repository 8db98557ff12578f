#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "contracts/generated/api_response.hpp"
#include "contracts/generated/auth_records.hpp"
#include "contracts/generated/comment_records.hpp"
#include "contracts/generated/file_records.hpp"
#include "contracts/generated/knowledge_preview_records.hpp"
#include "contracts/generated/knowledge_retrieval_records.hpp"
#include "contracts/generated/local_skill_records.hpp"
#include "contracts/generated/runner_device_records.hpp"
#include "contracts/generated/user_workspace_records.hpp"
#include "net/http_client_transport.hpp"

namespace dravon_contracts_client {

// Every byte except RFC 3986 unreserved characters becomes '%' and two upper-case hex digits.
[[nodiscard]] std::string percent(std::string_view text);

// The client of the platform contract: one blocking request per operation, no state between
// calls. Identifiers are only percent-encoded here; callers validate them as UuidV7 first.
// Credentials (bearer token, runner secret) are passed with each call and not kept.
class ControlPlaneV1Client {
 public:
  using Transport = dravon::http_client_transport::HttpClientTransport;
  using RequestWindow = dravon::http_client_transport::RequestWindow;

  // With a window, each call also watches it: once it ends, a call still out ends as timed out
  // and a later one is not sent.
  explicit ControlPlaneV1Client(Transport transport,
                                std::shared_ptr<RequestWindow> window = nullptr)
      : transport_(std::move(transport)), window_(std::move(window)) {}

  // Authorisation.
  [[nodiscard]] CallResult<CliAuthorizationChallenge> beginCliAuthorizationV1(
      const CliAuthorizationBegin& body) const;
  [[nodiscard]] CallResult<CliPollResponse> pollCliAuthorizationV1(
      const SecretCredential& body) const;
  [[nodiscard]] CallResult<NoRecord> logoutV1(const LogoutRequest& body,
                                              std::string_view token) const;

  // Users and workspaces.
  [[nodiscard]] CallResult<User> getActorV1(std::string_view userId, std::string_view token) const;
  [[nodiscard]] CallResult<User> getProfileV1(std::string_view token) const;
  [[nodiscard]] CallResult<WorkspaceMemberships> listWorkspacesV1(std::string_view token) const;
  [[nodiscard]] CallResult<Workspace> getWorkspaceV1(std::string_view workspaceId,
                                                     std::string_view token) const;

  // Runner devices.
  [[nodiscard]] CallResult<RunnerRegistrationResult> registerRunnerV1(
      std::string_view tenantId, std::string_view workspaceId, const RunnerRegistration& body,
      std::string_view token) const;
  [[nodiscard]] CallResult<RunnerHeartbeatAck> heartbeatRunnerDeviceV1(
      std::string_view runnerId, std::string_view runnerSecret, const RunnerHeartbeat& body) const;
  [[nodiscard]] CallResult<NoRecord> deregisterRunnerDeviceV1(std::string_view runnerId,
                                                              std::string_view runnerSecret) const;
  [[nodiscard]] CallResult<NoRecord> reportRunnerLocalSkillResultV1(
      std::string_view runnerId, std::string_view requestId, std::string_view runnerSecret,
      const RuntimeLocalSkillResult& body) const;

  // Comments.
  [[nodiscard]] CallResult<CollaborationV1_CollaborationComment> createWorkItemCommentV1(
      std::string_view workItemId, const CollaborationV1_CollaborationCommentMutation& body,
      std::string_view token) const;
  // Sends the expected version in If-Match-Version, ahead of the credential.
  [[nodiscard]] CallResult<NoRecord> deleteCommentV1(std::string_view commentId,
                                                     std::int64_t expectedVersion,
                                                     std::string_view token) const;

  // Files.
  [[nodiscard]] CallResult<FilesV1_FileUploadAuthorization> authorizeWorkItemFileUploadV1(
      std::string_view tenantId, std::string_view workspaceId, std::string_view workItemId,
      const FilesV1_WorkItemFileUploadRequest& body, std::string_view token) const;
  [[nodiscard]] CallResult<FilesV1_FileObject> commitWorkItemFileUploadV1(
      std::string_view tenantId, std::string_view workspaceId, std::string_view uploadId,
      const FilesV1_FileCommitRequest& body, std::string_view token) const;
  [[nodiscard]] CallResult<FilesV1_FileContent> getFileContentV1(std::string_view tenantId,
                                                                 std::string_view workspaceId,
                                                                 std::string_view fileId,
                                                                 std::string_view token) const;

  // Knowledge of a digital employee.
  [[nodiscard]] CallResult<KnowledgeChunkPreview> previewDigitalEmployeeKnowledgeChunksV1(
      std::string_view tenantId, std::string_view workspaceId, std::string_view employeeId,
      const KnowledgeChunkPreviewRequest& body, std::string_view token) const;
  [[nodiscard]] CallResult<KnowledgeRetrievalTestResult> testDigitalEmployeeKnowledgeRetrievalV1(
      std::string_view tenantId, std::string_view workspaceId, std::string_view employeeId,
      const KnowledgeRetrievalTest& body, std::string_view token) const;

 private:
  Transport transport_;
  std::shared_ptr<RequestWindow> window_;
};

}  // namespace dravon_contracts_client
