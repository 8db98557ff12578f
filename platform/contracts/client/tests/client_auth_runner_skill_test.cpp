/*
 * Runs the authorisation, user, workspace and runner calls of the contract client against a
 * loopback server and compares both sides of each exchange. A table of operation cases goes to
 * check_operations, which scripts the answers, makes the calls and compares request line, headers,
 * body and summary. Further tests script single answers for empty bodies, redirects and incomplete
 * problems, and check that a bad header value stops a call before it is sent. The last test covers
 * the percent encoding that the path arguments rely on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"

namespace dravon_contracts_client {
namespace {

using dravon::testing::ScriptedResponse;
using testing::ClientTest;
using testing::OperationCase;
using testing::summary;

constexpr char kId[] = "0190a1b2-c3d4-7e5f-ab01-23456789abcd";

// The table compares the record written back with this text parsed and dumped again. Key order is
// therefore free, but a null or unknown member would stay on the parsed side and be lost from the
// record, so the valid answers here contain neither.
const char kUser[] = R"({"id":"u","tenantId":"t","version":1,"displayName":"D","avatar":{"a":1}})";
const char kChallenge[] =
    R"({"id":"c","mode":"device","deviceSecret":"s","userCode":"AB-CD","expiresAt":"e","version":1})";
const char kPoll[] =
    R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a","accessToken":"at",)"
    R"("refreshToken":"rt","accessExpiresAt":"x","refreshExpiresAt":"y","version":1}})";
const char kWorkspace[] =
    R"({"id":"w","tenantId":"t","version":2,"name":"N","slug":"n","workItemPrefix":"N",)"
    R"("description":"","agentContext":""})";
const char kMemberships[] =
    R"({"current":{"workspaceId":"w","version":1},"recent":[],)"
    R"("memberships":[{"id":"m","workspaceId":"w","role":"OWNER","version":1}]})";
const char kRegistered[] =
    R"({"runner":{"id":"r","tenantId":"t","workspaceId":"w","ownerActorId":"a","deviceName":"mac",)"
    R"("remark":"","version":"0.2.38","timezone":"UTC","totalSlots":2,"availableSlots":2,)"
    R"("status":"ONLINE","detectedTools":[],"credentialGeneration":1,"registeredAt":"t0",)"
    R"("versionNumber":1},"credential":{"runnerId":"r","secret":"sec"},"rotated":false})";
const char kAck[] =
    R"({"acceptedAt":"t","credentialGeneration":1,"enabledProfiles":[],)"
    R"("localSkillRequests":[{"id":"q","kind":"MODELS","protocolFamily":"CODEX"}]})";

TEST_F(ClientTest, AuthorisationUserWorkspaceAndRunnerOperations) {
  // Members are filled by position. The nullopt is the legacy fingerprint list, which must be
  // missing from the expected body, while the final true appears there as desktopManaged. The
  // lambdas below capture these locals by reference, so they have to outlive check_operations.
  const RunnerRegistration registration{"mac", "fp", std::nullopt, "pk", "0.2.38", "UTC", 2, true};
  // The empty tool list is a plain list, not an optional, so it is sent as "detectedTools":[].
  const RunnerHeartbeat heartbeat{"0.2.38", "UTC", 2, 1, {}};
  const RuntimeLocalSkillResult skills{{}, {"m"}, std::nullopt, std::nullopt};
  const std::vector<OperationCase> cases = {
      {"beginCliAuthorizationV1",
       [](const ControlPlaneV1Client& c) {
         return summary(c.beginCliAuthorizationV1(CliAuthorizationBegin{"device"}));
       },
       "POST /v1/cli/authorizations HTTP/1.1",
       {},
       R"({"mode":"device"})",
       kChallenge},
      {"pollCliAuthorizationV1",
       [](const ControlPlaneV1Client& c) {
         // The quote inside the secret shows that body text is JSON-escaped: dev"secret is sent as
         // dev\"secret.
         return summary(c.pollCliAuthorizationV1(SecretCredential{"dev\"secret"}));
       },
       "POST /v1/cli/authorizations/poll HTTP/1.1",
       {},
       R"({"secret":"dev\"secret"})",
       kPoll},
      {"logoutV1",
       [](const ControlPlaneV1Client& c) {
         return summary(c.logoutV1(LogoutRequest{"sess"}, "tok"));
       },
       "POST /v1/auth/logout HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"sessionId":"sess"})",
       std::nullopt},
      {"getActorV1",
       [](const ControlPlaneV1Client& c) { return summary(c.getActorV1(kId, "tok")); },
       std::string("GET /v1/users/") + kId + " HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       std::nullopt,
       kUser},
      {"getProfileV1",
       [](const ControlPlaneV1Client& c) { return summary(c.getProfileV1("tok")); },
       "GET /v1/profile HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       std::nullopt,
       kUser},
      {"listWorkspacesV1",
       [](const ControlPlaneV1Client& c) { return summary(c.listWorkspacesV1("tok")); },
       "GET /v1/workspaces HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       std::nullopt,
       kMemberships},
      {"getWorkspaceV1",
       [](const ControlPlaneV1Client& c) { return summary(c.getWorkspaceV1("w 1/x", "tok")); },
       "GET /v1/workspaces/w%201%2Fx HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       std::nullopt,
       kWorkspace},
      {"registerRunnerV1",
       [&](const ControlPlaneV1Client& c) {
         // The braces look like a path placeholder on purpose. The first argument must come out as
         // t%7BworkspaceId%7D and must not be filled with the second argument, "w".
         return summary(c.registerRunnerV1("t{workspaceId}", "w", registration, "tok"));
       },
       "POST /v1/tenants/t%7BworkspaceId%7D/workspaces/w/runners:register HTTP/1.1",
       {{"Authorization", "Bearer tok"}},
       R"({"deviceName":"mac","deviceKeyFingerprint":"fp","devicePublicKey":"pk",)"
       R"("version":"0.2.38","timezone":"UTC","totalSlots":2,"desktopManaged":true})",
       kRegistered,
       201},
      {"heartbeatRunnerDeviceV1",
       [&](const ControlPlaneV1Client& c) {
         // The same kind of text is treated differently by place: the slash and space of the
         // runner id become %2F and %20 in the path, but the space in the secret goes into the
         // header unchanged.
         return summary(c.heartbeatRunnerDeviceV1("r/1 2", "runner secret", heartbeat));
       },
       "POST /v1/runner-devices/r%2F1%202/heartbeat HTTP/1.1",
       {{"X-Dravon-Runner-Secret", "runner secret"}},
       R"({"version":"0.2.38","timezone":"UTC","totalSlots":2,"availableSlots":1,)"
       R"("detectedTools":[]})",
       kAck},
      {"deregisterRunnerDeviceV1",
       [](const ControlPlaneV1Client& c) { return summary(c.deregisterRunnerDeviceV1("r", "s")); },
       "DELETE /v1/runner-devices/r HTTP/1.1",
       {{"X-Dravon-Runner-Secret", "s"}},
       std::nullopt,
       std::nullopt},
      {"reportRunnerLocalSkillResultV1",
       [&](const ControlPlaneV1Client& c) {
         // Again an argument that resembles a later placeholder: {requestId} in the runner id
         // stays literal and is encoded, and q/1 fills its own segment as q%2F1.
         return summary(c.reportRunnerLocalSkillResultV1("r{requestId}", "q/1", "s", skills));
       },
       "POST /v1/runner-devices/r%7BrequestId%7D/local-skills/q%2F1/result HTTP/1.1",
       {{"X-Dravon-Runner-Secret", "s"}},
       R"({"skills":[],"models":["m"]})",
       std::nullopt},
  };
  // Each case makes four calls, so the 11 cases send 44 requests over one client and one server.
  check_operations(cases);
}

// Covers answers where the status and the body do not fit together. Whether a body is parsed
// depends on the status and on whether the operation returns a record.
TEST_F(ClientTest, AnswersOutsideTheUsualShapes) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool record_less;
    std::string outcome;
  };
  // The object is 78 characters long. A missing member is noticed at the closing brace, hence
  // column 78 in the expected text.
  const std::string problem_without_trace =
      R"({"type":"t","title":"T","status":401,"code":"AUTH_REQUIRED","retryable":false})";
  // A 302 is not followed to its target but read as a problem, so an empty body fails there at
  // column 0, while a readable problem body gives its code even for an operation without a record.
  const Case cases[] = {
      {"empty 2xx body for a record", ScriptedResponse::no_content(), false,
       "failure:成功响应无效: EOF while parsing a value at line 1 column 0"},
      {"empty 2xx body without a record", ScriptedResponse::no_content(), true, "success:"},
      {"non-JSON 200 without a record", ScriptedResponse::text(200, "ok"), true, "success:"},
      {"redirect goes through the problem path", ScriptedResponse::redirect(302, "/elsewhere"),
       false, "failure:Problem 响应无效: EOF while parsing a value at line 1 column 0"},
      {"problem body on a redirect", ScriptedResponse::json(302, testing::kProblemBody), true,
       "problem:RESOURCE_NOT_FOUND"},
      {"problem without traceId", ScriptedResponse::json(401, problem_without_trace), false,
       "failure:Problem 响应无效: missing field `traceId` at line 1 column 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->enqueue(c.answer);
    // Deregistering returns no record and reading the profile returns a User, so the flag selects
    // which way a 2xx body is handled.
    const std::string outcome = c.record_less ? summary(client_->deregisterRunnerDeviceV1("r", "s"))
                                              : summary(client_->getProfileV1("tok"));
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(ClientTest, ProblemMembersAreRead) {
  // The answer's status is 409 while the body says 404, so the check below can tell which of the
  // two the record holds.
  server_->enqueue(ScriptedResponse::json(409, testing::kProblemBody));
  auto result = client_->logoutV1(LogoutRequest{"s"}, "tok");
  // A problem that could be read counts as a completed call. The error side is left for transport
  // failures and unreadable answers.
  ASSERT_TRUE(result);
  const DravonProblem* problem = result->problem();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->status, 404);  // the body's, not the answer's
  // The body has "detail":null, which reads as absent.
  EXPECT_FALSE(problem->detail.has_value());
  EXPECT_EQ(problem->traceId, "trace-1");
  EXPECT_EQ(problem->details, nlohmann::json::parse(R"({"k":[1]})"));
}

TEST_F(ClientTest, TransportFailuresPassTheirCode) {
  // CR and LF in a header value would split the header, so the call fails with a code. No answer
  // is enqueued because the request must never reach the server.
  auto result = client_->heartbeatRunnerDeviceV1("r", "bad\r\nsecret", RunnerHeartbeat{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "CLI_HTTP_HEADER_INVALID");
  EXPECT_TRUE(server_->requests().empty());
}

TEST(Percent, EncodesEveryByteButUnreservedOnes) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Encoding works on bytes: é is two bytes in UTF-8 and gives %C3%A9. A percent sign is encoded
  // too, so text that is already encoded would be encoded a second time.
  const Case cases[] = {
      {"0190a1b2-c3d4-7e5f-ab01-23456789abcd", "0190a1b2-c3d4-7e5f-ab01-23456789abcd"},
      {"a b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"é", "%C3%A9"},
      {"~._-", "~._-"},
      {"{x}%", "%7Bx%7D%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent(c.text), c.encoded);
  }
}

}  // namespace
}  // namespace dravon_contracts_client
