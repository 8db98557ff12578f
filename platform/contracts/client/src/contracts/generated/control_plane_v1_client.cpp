/*
 * Maps each operation onto one HTTP request with a fixed verb and route, at most one credential
 * header, and a record's JSON or no body. Control runs the same way throughout: path fills in the
 * identifiers, send passes the request to the held transport and window, and outcome turns the
 * answer into a record, a problem or a failure text. The type given to outcome has to fit the
 * declared return type. Operations that yield NoRecord take a 2xx status as success without
 * reading the body. Nothing is retried here.
 */
#include "contracts/generated/control_plane_v1_client.hpp"

#include "contracts/generated/contract_call.hpp"

namespace dravon_contracts_client {

using call::bearer;
using call::outcome;
using call::path;
using call::runner_secret;
using call::send;

// The empty braces are the header list: this request carries no credential, and send adds only the
// content type.
CallResult<CliAuthorizationChallenge> ControlPlaneV1Client::beginCliAuthorizationV1(
    const CliAuthorizationBegin& body) const {
  return outcome<CliAuthorizationChallenge>(
      send(transport_, window_, "POST", "/v1/cli/authorizations", {}, body.to_json()));
}

// Carries no bearer token either; the secret travels in the body. It asks once, so repeating the
// poll is up to the caller, and an answer without a session still counts as a success.
CallResult<CliPollResponse> ControlPlaneV1Client::pollCliAuthorizationV1(
    const SecretCredential& body) const {
  return outcome<CliPollResponse>(
      send(transport_, window_, "POST", "/v1/cli/authorizations/poll", {}, body.to_json()));
}

// Needs both the token in the header and the session id in the body.
CallResult<NoRecord> ControlPlaneV1Client::logoutV1(const LogoutRequest& body,
                                                    std::string_view token) const {
  return outcome<NoRecord>(
      send(transport_, window_, "POST", "/v1/auth/logout", {bearer(token)}, body.to_json()));
}

// The placeholder passed to path must equal the one in the template, braces included, or it would
// stay in the route. A userId of "a b" is sent as /v1/users/a%20b.
CallResult<User> ControlPlaneV1Client::getActorV1(std::string_view userId,
                                                  std::string_view token) const {
  return outcome<User>(send(transport_, window_, "GET",
                            path("/v1/users/{userId}", {{"{userId}", userId}}), {bearer(token)},
                            std::nullopt));
}

// No identifier goes into the route, so the token is all that tells the server whose profile is
// wanted.
CallResult<User> ControlPlaneV1Client::getProfileV1(std::string_view token) const {
  return outcome<User>(
      send(transport_, window_, "GET", "/v1/profile", {bearer(token)}, std::nullopt));
}

// Takes no workspace or user identifier; the memberships come back as one record, not as a bare
// list type.
CallResult<WorkspaceMemberships> ControlPlaneV1Client::listWorkspacesV1(
    std::string_view token) const {
  return outcome<WorkspaceMemberships>(
      send(transport_, window_, "GET", "/v1/workspaces", {bearer(token)}, std::nullopt));
}

CallResult<Workspace> ControlPlaneV1Client::getWorkspaceV1(std::string_view workspaceId,
                                                           std::string_view token) const {
  return outcome<Workspace>(
      send(transport_, window_, "GET",
           path("/v1/workspaces/{workspaceId}", {{"{workspaceId}", workspaceId}}), {bearer(token)},
           std::nullopt));
}

// The colon before "register" belongs to the template and is sent as it stands, whereas a colon
// inside an identifier would become "%3A".
CallResult<RunnerRegistrationResult> ControlPlaneV1Client::registerRunnerV1(
    std::string_view tenantId, std::string_view workspaceId, const RunnerRegistration& body,
    std::string_view token) const {
  return outcome<RunnerRegistrationResult>(
      send(transport_, window_, "POST",
           path("/v1/tenants/{tenantId}/workspaces/{workspaceId}/runners:register",
                {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}}),
           {bearer(token)}, body.to_json()));
}

// From here on the runner device operations identify themselves with the runner secret header
// instead of a bearer token; only registration above uses the token.
CallResult<RunnerHeartbeatAck> ControlPlaneV1Client::heartbeatRunnerDeviceV1(
    std::string_view runnerId, std::string_view runnerSecret, const RunnerHeartbeat& body) const {
  return outcome<RunnerHeartbeatAck>(
      send(transport_, window_, "POST",
           path("/v1/runner-devices/{runnerId}/heartbeat", {{"{runnerId}", runnerId}}),
           {runner_secret(runnerSecret)}, body.to_json()));
}

// With nullopt as the body, send adds no Content-Type, so the secret is the only header set here.
CallResult<NoRecord> ControlPlaneV1Client::deregisterRunnerDeviceV1(
    std::string_view runnerId, std::string_view runnerSecret) const {
  return outcome<NoRecord>(send(transport_, window_, "DELETE",
                                path("/v1/runner-devices/{runnerId}", {{"{runnerId}", runnerId}}),
                                {runner_secret(runnerSecret)}, std::nullopt));
}

// The request id in the route ties the result to the request it answers. The caller learns only
// whether the server accepted it, through is_success.
CallResult<NoRecord> ControlPlaneV1Client::reportRunnerLocalSkillResultV1(
    std::string_view runnerId, std::string_view requestId, std::string_view runnerSecret,
    const RuntimeLocalSkillResult& body) const {
  return outcome<NoRecord>(
      send(transport_, window_, "POST",
           path("/v1/runner-devices/{runnerId}/local-skills/{requestId}/result",
                {{"{runnerId}", runnerId}, {"{requestId}", requestId}}),
           {runner_secret(runnerSecret)}, body.to_json()));
}

// Optional members that are absent from the mutation are left out of the JSON, so an empty
// mutation still sends a body. On success the comment is the one the server returned, not a copy
// of what was sent.
CallResult<CollaborationV1_CollaborationComment> ControlPlaneV1Client::createWorkItemCommentV1(
    std::string_view workItemId, const CollaborationV1_CollaborationCommentMutation& body,
    std::string_view token) const {
  return outcome<CollaborationV1_CollaborationComment>(
      send(transport_, window_, "POST",
           path("/v1/work-items/{workItemId}/comments", {{"{workItemId}", workItemId}}),
           {bearer(token)}, body.to_json()));
}

// The version goes out as decimal text, so 7 becomes "7". If the server refuses the deletion, a
// readable refusal arrives as a problem in the outcome and not as a failure text.
CallResult<NoRecord> ControlPlaneV1Client::deleteCommentV1(std::string_view commentId,
                                                           std::int64_t expectedVersion,
                                                           std::string_view token) const {
  return outcome<NoRecord>(send(
      transport_, window_, "DELETE", path("/v1/comments/{commentId}", {{"{commentId}", commentId}}),
      {{"If-Match-Version", std::to_string(expectedVersion)}, bearer(token)}, std::nullopt));
}

// The two adjacent literals join into one route ending in "/uploads:authorize", so the first must
// keep its closing slash.
CallResult<FilesV1_FileUploadAuthorization> ControlPlaneV1Client::authorizeWorkItemFileUploadV1(
    std::string_view tenantId, std::string_view workspaceId, std::string_view workItemId,
    const FilesV1_WorkItemFileUploadRequest& body, std::string_view token) const {
  return outcome<FilesV1_FileUploadAuthorization>(send(
      transport_, window_, "POST",
      path(
          "/v1/tenants/{tenantId}/workspaces/{workspaceId}/files/work-items/{workItemId}/"
          "uploads:authorize",
          {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}, {"{workItemId}", workItemId}}),
      {bearer(token)}, body.to_json()));
}

// The route names the upload and not the work item, so the caller has to hold on to the upload id.
CallResult<FilesV1_FileObject> ControlPlaneV1Client::commitWorkItemFileUploadV1(
    std::string_view tenantId, std::string_view workspaceId, std::string_view uploadId,
    const FilesV1_FileCommitRequest& body, std::string_view token) const {
  return outcome<FilesV1_FileObject>(send(
      transport_, window_, "POST",
      path("/v1/tenants/{tenantId}/workspaces/{workspaceId}/files/uploads/{uploadId}:commit",
           {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}, {"{uploadId}", uploadId}}),
      {bearer(token)}, body.to_json()));
}

// The 2xx body is decoded as a JSON record like the other answers; it is not handed back as raw
// bytes.
CallResult<FilesV1_FileContent> ControlPlaneV1Client::getFileContentV1(
    std::string_view tenantId, std::string_view workspaceId, std::string_view fileId,
    std::string_view token) const {
  return outcome<FilesV1_FileContent>(
      send(transport_, window_, "GET",
           path("/v1/tenants/{tenantId}/workspaces/{workspaceId}/files/{fileId}/content",
                {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}, {"{fileId}", fileId}}),
           {bearer(token)}, std::nullopt));
}

// The three identifiers share one type, so swapping two arguments would still compile; the pairs
// given to path set each one beside its own placeholder.
CallResult<KnowledgeChunkPreview> ControlPlaneV1Client::previewDigitalEmployeeKnowledgeChunksV1(
    std::string_view tenantId, std::string_view workspaceId, std::string_view employeeId,
    const KnowledgeChunkPreviewRequest& body, std::string_view token) const {
  return outcome<KnowledgeChunkPreview>(send(
      transport_, window_, "POST",
      path(
          "/v1/tenants/{tenantId}/workspaces/{workspaceId}/digital-employees/{employeeId}/"
          "knowledge-sources/preview",
          {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}, {"{employeeId}", employeeId}}),
      {bearer(token)}, body.to_json()));
}

// Uses the same route prefix, verb and credential as the preview above; the last segment and the
// two records differ.
CallResult<KnowledgeRetrievalTestResult>
ControlPlaneV1Client::testDigitalEmployeeKnowledgeRetrievalV1(std::string_view tenantId,
                                                              std::string_view workspaceId,
                                                              std::string_view employeeId,
                                                              const KnowledgeRetrievalTest& body,
                                                              std::string_view token) const {
  return outcome<KnowledgeRetrievalTestResult>(send(
      transport_, window_, "POST",
      path(
          "/v1/tenants/{tenantId}/workspaces/{workspaceId}/digital-employees/{employeeId}/"
          "knowledge-retrieval-tests",
          {{"{tenantId}", tenantId}, {"{workspaceId}", workspaceId}, {"{employeeId}", employeeId}}),
      {bearer(token)}, body.to_json()));
}

}  // namespace dravon_contracts_client
