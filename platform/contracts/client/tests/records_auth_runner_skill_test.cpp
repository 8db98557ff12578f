/*
 * Checks the authorisation, runner, user, workspace and skill records in both directions. Sample
 * answers with and without their optional members go through the round-trip helper, and a
 * registration answer is also read in array form and with single members changed. Request bodies
 * are built from filled records and compared as exact text. One sample runner view is shared by
 * several of the reading tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "contracts/generated/auth_records.hpp"
#include "contracts/generated/dravon_problem.hpp"
#include "contracts/generated/local_skill_records.hpp"
#include "contracts/generated/runner_device_records.hpp"
#include "contracts/generated/user_workspace_records.hpp"
#include "round_trip.hpp"

namespace dravon_contracts_client {
namespace {

using testing::expect_round_trip;

// The first tool has a visibility and the second has none, so both states are covered at once. The
// null tests below search this text for exact pieces, so changing a value here can break their
// replacements.
const char kFullView[] =
    R"({"id":"r1","tenantId":"t1","workspaceId":"w1","ownerActorId":"a1","deviceName":"mac",)"
    R"("remark":"","version":"0.2.38","timezone":"Asia/Shanghai","totalSlots":4,)"
    R"("availableSlots":3,"status":"ONLINE","detectedTools":[{"protocol":"CLAUDE_CODE",)"
    R"("executablePath":"/usr/local/bin/claude","version":"1.0","health":"HEALTHY",)"
    R"("models":["m1","m2"],"visibility":"PUBLIC"},{"protocol":"CODEX","executablePath":"/x",)"
    R"("version":"","health":"HEALTHY","models":[]}],"credentialGeneration":2,)"
    R"("registeredAt":"2026-01-01T00:00:00Z","lastHeartbeatAt":"2026-01-02T00:00:00Z",)"
    R"("versionNumber":7})";

TEST(RecordRoundTrip, ReadRecordsInBothForms) {
  expect_round_trip<DravonProblem>(
      R"({"type":"about:blank","title":"Not found","status":404,"detail":"no such user",)"
      R"("instance":"/v1/users/x","code":"USER_NOT_FOUND","retryable":false,"traceId":"tr",)"
      R"("details":{"a":[1,2.5,"x",null,true],"b":{}}})");
  // The optional members are left out, and the odd values show that a negative status and an empty
  // traceId are accepted.
  expect_round_trip<DravonProblem>(
      R"({"type":"t","title":"T","status":-1,"code":"C","retryable":true,"traceId":""})");
  expect_round_trip<CliAuthorizationChallenge>(
      R"({"id":"c","mode":"device","deviceSecret":"s","userCode":"ABCD-EFGH",)"
      R"("expiresAt":"2026-01-01T00:00:00Z","version":3})");
  expect_round_trip<CliAuthorizationChallenge>(
      R"({"id":"c","mode":"headless","deviceSecret":"s","expiresAt":"e","version":0})");
  expect_round_trip<CliPollResponse>(
      R"({"status":"AUTHORIZED","session":{"sessionId":"s","actorId":"a","accessToken":"at",)"
      R"("refreshToken":"rt","accessExpiresAt":"x","refreshExpiresAt":"y","version":1}})");
  expect_round_trip<CliPollResponse>(R"({"status":"PENDING"})");
  expect_round_trip<User>(
      R"({"id":"u","tenantId":"t","version":1,"displayName":"李雷","locale":"zh-CN",)"
      R"("appearance":"dark","gender":"x","avatarPreset":"p","avatar":{"url":"https://a/b"}})");
  expect_round_trip<User>(R"({"id":"u","tenantId":"t","version":1,"displayName":"D"})");
  // An avatar may be any JSON value: an object above, a number here and plain text in the
  // workspace below.
  expect_round_trip<User>(R"({"id":"u","tenantId":"t","version":1,"displayName":"D","avatar":7})");
  expect_round_trip<Workspace>(
      R"({"id":"w","tenantId":"t","version":2,"name":"N","slug":"n","workItemPrefix":"N",)"
      R"("description":"","agentContext":"ctx","avatar":"text"})");
  // One membership has a workspaceVersion and the others do not. The two equal entries in recent
  // must both survive, as lists are not freed of duplicates.
  expect_round_trip<WorkspaceMemberships>(
      R"({"canCreateFirstWorkspace":false,"current":{"workspaceId":"w","version":1},)"
      R"("defaultMembership":{"id":"m","workspaceId":"w","role":"OWNER","workspaceVersion":4,)"
      R"("version":1},"recent":[{"id":"m","workspaceId":"w","role":"OWNER","version":1},)"
      R"({"id":"m","workspaceId":"w","role":"OWNER","version":1}],"memberships":[],)"
      R"("licensedModules":["kb","runner"]})");
  expect_round_trip<WorkspaceMemberships>(R"({"recent":[],"memberships":[]})");
  expect_round_trip<RunnerRegistrationResult>(
      std::string(R"({"runner":)") + kFullView +
      R"(,"credential":{"runnerId":"r1","secret":"sec"},"rotated":true})");
  // The profiles hold text, an object, a number and null. Inside this generic list null is a value
  // of its own, whereas for an optional member it means absent.
  expect_round_trip<RunnerHeartbeatAck>(
      R"({"acceptedAt":"t","credentialGeneration":3,"enabledProfiles":["p",{"k":1},3,null],)"
      R"("localSkillRequests":[{"id":"q1","kind":"IMPORT","protocolFamily":"CLAUDE_CODE",)"
      R"("skillKey":"k"},{"id":"q2","kind":"LIST","protocolFamily":"CODEX"}]})");
  expect_round_trip<RunnerHeartbeatAck>(
      R"({"acceptedAt":"t","credentialGeneration":0,"enabledProfiles":[],"localSkillRequests":[]})");
}

TEST(RecordRoundTrip, NestedRecordsInArrayForm) {
  // In array form the position stands for the name: runner, credential, rotated. The forms can be
  // mixed, since the runner is an object here while the credential is an array of runnerId and
  // secret.
  auto result = deserialize<RunnerRegistrationResult>(std::string("[") + kFullView +
                                                      R"(,["r1","sec"],true])");
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->credential.secret, "sec");
  EXPECT_EQ(result->runner.detectedTools.size(), 2u);
  // The second tool has no visibility key, which must read as absent and not as empty text.
  EXPECT_FALSE(result->runner.detectedTools[1].visibility.has_value());

  // Array form has to be complete, so one element out of three is refused.
  auto short_form = deserialize<RunnerRegistrationResult>(std::string("[") + kFullView + "]");
  ASSERT_FALSE(short_form);
  // Compares the message without its position; description() would add line and column.
  EXPECT_EQ(short_form.error().message,
            "invalid length 1, expected struct RunnerRegistrationResult with 3 elements");
}

// Changes one member of a valid answer per case, which ties each result to that change. Null is
// accepted for the optional members and refused for the required remark.
TEST(RecordRoundTrip, NullsInsideTheRegistrationAnswer) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    // Without line and column, because the replacements change the length of the text.
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"lastHeartbeatAt null", R"("lastHeartbeatAt":"2026-01-02T00:00:00Z")",
       R"("lastHeartbeatAt":null)", ""},
      {"visibility null", R"("visibility":"PUBLIC")", R"("visibility":null)", ""},
      {"remark null", R"("remark":"")", R"("remark":null)",
       "invalid type: null, expected a string"},
      {"tool without health", R"("health":"HEALTHY","models":["m1","m2"])",
       R"("models":["m1","m2"])", "missing field `health`"},
      {"rotated as text", R"("rotated":true)", R"("rotated":"yes")",
       "invalid type: string \"yes\", expected a boolean"},
      {"totalSlots fraction", R"("totalSlots":4)", R"("totalSlots":4.5)",
       "invalid type: floating point `4.5`, expected i64"},
  };
  const std::string base = std::string(R"({"runner":)") + kFullView +
                           R"(,"credential":{"runnerId":"r1","secret":"sec"},"rotated":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    const auto at = text.find(c.from);
    // Guards against a case whose search text no longer matches the sample, in which case replace
    // would throw on npos. The assertion ends the test and names the case.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    auto read = deserialize<RunnerRegistrationResult>(text);
    // An empty expected error means that the changed answer must still be readable.
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().description();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// Builds a tool that differs just in its visibility, so the same values can be sent with and
// without that member.
RunnerDetectedTool tool(std::optional<std::string> visibility) {
  return RunnerDetectedTool{"CLAUDE_CODE", "/bin/claude", "1.2",
                            "HEALTHY",     {"opus"},      std::move(visibility)};
}

// Compares the bodies as text, not as parsed JSON, so member order and the lack of spaces are part
// of the check. Members follow their declared order here, unlike the sorted dump of a generic
// value.
TEST(RequestBodies, AreCompactInDeclaredOrderWithoutAbsentMembers) {
  RunnerRegistration registration{"mac", "fp", std::nullopt, "pk", "0.2.38",
                                  "UTC", 2,    std::nullopt};
  // Copied before the optional members are set, so the first registration keeps both absent.
  RunnerRegistration with_legacy = registration;
  // An engaged but empty list is written as [], which differs from leaving the member out.
  with_legacy.legacyDeviceKeyFingerprints.emplace();
  // False is a value and must be written; absence is decided by the optional alone.
  with_legacy.desktopManaged = false;
  // Zero free slots and an empty tool list are plain values and appear in the body.
  RunnerHeartbeat heartbeat{"0.2.38", "UTC", 4, 0, {}};
  RunnerHeartbeat with_tools{"0.2.38", "UTC", 4, 1, {tool(std::nullopt), tool("PRIVATE")}};

  // Skills and models are written even when empty, while the bundle and the error message
  // disappear when absent.
  RuntimeLocalSkillResult models_only{{}, {"m1", "m2"}, std::nullopt, std::nullopt};
  RuntimeLocalSkillResult error_only{{}, {}, std::nullopt, "不支持"};
  // The skills are given as b, then a, to show that a list keeps its order and is not sorted by
  // key.
  RuntimeLocalSkillResult with_bundle{
      {RuntimeLocalSkillSummary{"b", "B", "", "", "claude", "/r", 0},
       RuntimeLocalSkillSummary{"a", "A", "d", "/s", "claude", "/r", 3}},
      {},
      RuntimeLocalSkillBundle{"A", "d", "/s", "claude", {}},
      std::nullopt};
  with_bundle.bundle->files.push_back({"SKILL.md", "aGk=", "text/markdown"});
  // Copied after the file was added, then emptied. The bundle itself stays engaged, so it is still
  // written, with "files":[].
  RuntimeLocalSkillResult empty_bundle = with_bundle;
  empty_bundle.skills.clear();
  empty_bundle.bundle->files.clear();

  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"begin", CliAuthorizationBegin{"device"}.to_json(), R"({"mode":"device"})"},
      {"poll escapes", SecretCredential{"a\"b\\c\n\x01"}.to_json(),
       R"({"secret":"a\"b\\c\n\u0001"})"},
      {"logout", LogoutRequest{"s-1"}.to_json(), R"({"sessionId":"s-1"})"},
      {"registration minimal", registration.to_json(),
       R"({"deviceName":"mac","deviceKeyFingerprint":"fp","devicePublicKey":"pk",)"
       R"("version":"0.2.38","timezone":"UTC","totalSlots":2})"},
      {"registration with empty legacy list", with_legacy.to_json(),
       R"({"deviceName":"mac","deviceKeyFingerprint":"fp","legacyDeviceKeyFingerprints":[],)"
       R"("devicePublicKey":"pk","version":"0.2.38","timezone":"UTC","totalSlots":2,)"
       R"("desktopManaged":false})"},
      {"heartbeat without tools", heartbeat.to_json(),
       R"({"version":"0.2.38","timezone":"UTC","totalSlots":4,"availableSlots":0,)"
       R"("detectedTools":[]})"},
      {"heartbeat with tools", with_tools.to_json(),
       R"({"version":"0.2.38","timezone":"UTC","totalSlots":4,"availableSlots":1,)"
       R"("detectedTools":[{"protocol":"CLAUDE_CODE","executablePath":"/bin/claude",)"
       R"("version":"1.2","health":"HEALTHY","models":["opus"]},{"protocol":"CLAUDE_CODE",)"
       R"("executablePath":"/bin/claude","version":"1.2","health":"HEALTHY",)"
       R"("models":["opus"],"visibility":"PRIVATE"}]})"},
      {"skill models", models_only.to_json(), R"({"skills":[],"models":["m1","m2"]})"},
      {"skill error", error_only.to_json(), R"({"skills":[],"models":[],"errorMessage":"不支持"})"},
      {"skill bundle", with_bundle.to_json(),
       R"({"skills":[{"key":"b","name":"B","description":"","sourcePath":"","provider":"claude",)"
       R"("root":"/r","fileCount":0},{"key":"a","name":"A","description":"d","sourcePath":"/s",)"
       R"("provider":"claude","root":"/r","fileCount":3}],"models":[],"bundle":{"name":"A",)"
       R"("description":"d","sourcePath":"/s","provider":"claude","files":[{"path":"SKILL.md",)"
       R"("content":"aGk=","mediaType":"text/markdown"}]}})"},
      {"skill bundle without files", empty_bundle.to_json(),
       R"({"skills":[],"models":[],"bundle":{"name":"A","description":"d","sourcePath":"/s",)"
       R"("provider":"claude","files":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies were already built while the table was filled, so this compares finished strings.
    EXPECT_EQ(c.body, c.expected);
  }
}

}  // namespace
}  // namespace dravon_contracts_client
