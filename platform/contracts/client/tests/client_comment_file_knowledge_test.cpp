/*
 * Exercises the comment, file and knowledge calls of the contract client against a loopback
 * server. The operation table is run by check_operations, which compares each request and the
 * summary of each scripted answer. Two further tests look at single points: how the expected
 * version of a delete is written into its header, and that an answer lacking a required nested
 * member is refused as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "testing/platform_answers.hpp"

namespace dravon_contracts_client {
namespace {

namespace fx = fixtures;
using dravon::testing::ScriptedResponse;
using testing::ClientTest;
using testing::OperationCase;
using testing::summary;

// Hex digits and hyphens pass through percent encoding unchanged, so the expected paths can be
// built by plain concatenation.
constexpr char kTenant[] = "0190a1b2-c3d4-7e5f-ab01-0000000000aa";
constexpr char kWorkspaceId[] = "0190a1b2-c3d4-7e5f-ab01-0000000000bb";

TEST_F(ClientTest, CommentFileAndKnowledgeOperations) {
  CollaborationV1_CollaborationCommentMutation mutation;
  mutation.blocks = std::vector<CollaborationV1_CollaborationRichBlock>{{"PARAGRAPH", "你好"}};
  // Engages the optional with an empty list. The body then has "mentions":[], whereas a disengaged
  // optional would leave the member out.
  mutation.mentions.emplace();
  // The trailing nullopt has no counterpart in the expected body, because absent members are not
  // written as null.
  const FilesV1_WorkItemFileUploadRequest upload{"a.txt", "text/plain", 5, "2cf2", std::nullopt};
  // Filled by position: the three nullopt members are left out of the body, so mode follows
  // web_build_sha directly.
  const KnowledgeRetrievalTest retrieval{"q",          5,        "cli",       std::nullopt,
                                         std::nullopt, "HYBRID", std::nullopt};
  // Put together at run time from two fixture parts, then copied into the case as its answer.
  const std::string retrieval_answer = fx::retrieval_result(fx::kFilterFull, fx::kItemFull);
  const std::string tenant_workspace =
      std::string("/v1/tenants/") + kTenant + "/workspaces/" + kWorkspaceId;
  const std::vector<OperationCase> cases = {
      {"createWorkItemCommentV1",
       [&](const ControlPlaneV1Client& c) {
         // The space and slash of the id must become %20 and %2F, otherwise the slash would add a
         // path segment.
         return summary(c.createWorkItemCommentV1("w 1/2", mutation, "tok"));
       },
       "POST /v1/work-items/w%201%2F2/comments HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"blocks":[{"kind":"PARAGRAPH","text":"你好"}],"mentions":[]})",
       fx::kCommentFull,
       201},
      {"deleteCommentV1",
       [](const ControlPlaneV1Client& c) { return summary(c.deleteCommentV1("c-1", 7, "tok")); },
       "DELETE /v1/comments/c-1 HTTP/1.1",
       {{"If-Match-Version", "7"}, {"Authorization", "Bearer tok"}},
       std::nullopt,
       std::nullopt},
      {"authorizeWorkItemFileUploadV1",
       [&](const ControlPlaneV1Client& c) {
         // The colon before authorize belongs to the route and is sent as it is. Encoding applies
         // to the arguments, where a colon would become %3A.
         return summary(
             c.authorizeWorkItemFileUploadV1(kTenant, kWorkspaceId, "wi", upload, "tok"));
       },
       "POST " + tenant_workspace + "/files/work-items/wi/uploads:authorize HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"fileName":"a.txt","mediaType":"text/plain","length":5,"sha256":"2cf2"})",
       fx::kUploadAuthorization},
      {"commitWorkItemFileUploadV1",
       [](const ControlPlaneV1Client& c) {
         return summary(c.commitWorkItemFileUploadV1(kTenant, kWorkspaceId, "up",
                                                     FilesV1_FileCommitRequest{"2cf2"}, "tok"));
       },
       "POST " + tenant_workspace + "/files/uploads/up:commit HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"sha256":"2cf2"})",
       fx::kFileObjectFull},
      {"getFileContentV1",
       [](const ControlPlaneV1Client& c) {
         // An unencoded question mark would end the path and start a query, so f?x has to be sent
         // as f%3Fx.
         return summary(c.getFileContentV1(kTenant, kWorkspaceId, "f?x", "tok"));
       },
       "GET " + tenant_workspace + "/files/f%3Fx/content HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       std::nullopt,
       fx::kFileContentMinimal},
      {"previewDigitalEmployeeKnowledgeChunksV1",
       [](const ControlPlaneV1Client& c) {
         return summary(c.previewDigitalEmployeeKnowledgeChunksV1(
             kTenant, kWorkspaceId, "emp", KnowledgeChunkPreviewRequest{"f", "手册"}, "tok"));
       },
       "POST " + tenant_workspace + "/digital-employees/emp/knowledge-sources/preview HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"fileId":"f","displayName":"手册"})",
       fx::kChunkPreview},
      {"testDigitalEmployeeKnowledgeRetrievalV1",
       [&](const ControlPlaneV1Client& c) {
         return summary(c.testDigitalEmployeeKnowledgeRetrievalV1(kTenant, kWorkspaceId, "emp",
                                                                  retrieval, "tok"));
       },
       "POST " + tenant_workspace + "/digital-employees/emp/knowledge-retrieval-tests HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"query":"q","top_k":5,"web_build_sha":"cli","mode":"HYBRID"})",
       retrieval_answer},
  };
  // Seven cases with four calls each give 28 requests.
  check_operations(cases);
}

TEST_F(ClientTest, DeleteSendsTheExpectedVersionInDecimal) {
  struct Case {
    std::int64_t version;
    const char* header;
  };
  // The version is passed on without a range check, so zero and negative values are sent too.
  // INT64_MIN is the edge where a conversion that first negates the number would overflow.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {1234567890123, "1234567890123"},
      {-42, "-42"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Deleting returns no record, so a body that is not JSON still counts as success.
    server_->enqueue(ScriptedResponse::text(200, "anything"));
    EXPECT_EQ(summary(client_->deleteCommentV1("c", c.version, "tok")), "success:");
    // Take exactly one request per round: last_request waits for one more than it has already seen
    // and then moves that count forward.
    const auto request = last_request();
    ASSERT_FALSE(request.headers.empty());
    EXPECT_EQ(request.header("If-Match-Version"), c.header);
    // Without a body there is no content type to announce.
    EXPECT_FALSE(request.header("Content-Type").has_value());
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(ClientTest, AnUnreadableCommentIsAFailureNotAPartialRecord) {
  std::string comment = fx::kCommentFull;
  // The removed text, including its comma, is 20 characters long, so the rest stays valid JSON. If
  // the fixture no longer contained it, find would return npos and replace would throw, so the
  // test could not pass by accident.
  comment.replace(comment.find(R"("outcome":"SKIPPED",)"), 20, "");
  server_->enqueue(ScriptedResponse::json(201, comment));
  CollaborationV1_CollaborationCommentMutation mutation;
  const auto result = client_->createWorkItemCommentV1("w", mutation, "tok");
  ASSERT_FALSE(result);
  // With position 0, rfind tests for a prefix. The column number is left out because it depends on
  // the length of the fixture.
  EXPECT_EQ(result.error().rfind("成功响应无效: missing field `outcome` at line 1 column ", 0), 0u)
      << result.error();
}

}  // namespace
}  // namespace dravon_contracts_client
