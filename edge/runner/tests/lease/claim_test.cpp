/*
 * Checks how the text of a claim response becomes a lease, no work, or an error with an exact
 * message. Full and minimal claims pin down trimming, defaults and dropped values, and a table of
 * broken bodies pins down the refusals. Further tests call the helpers for knowledge files, the
 * workspace model and MCP tool names directly. A recurring theme is which bad values fall back
 * quietly to a default and which refuse the input, so a change to either side should show up here.
 */
#include "lease/claim.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "lease/knowledge.hpp"

namespace dravon::control_plane {
namespace {

using json::Json;

// Digests must be 64 lower-case hex digits; the error table refuses 64 'A's. Three different
// letters let the tests notice if the queued, leased and authorization digests were swapped.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// A claim as the control plane sends it for a V2 local-runtime attempt.
Json realistic_claim() {
  // Mixes forms the parser must accept: identifiers as plain strings or wrapped in a "value"
  // object, and words with spaces around them. It also holds values to be dropped, such as the
  // number among the string arguments, and an unknown member at the end.
  return Json::parse(R"({
    "attemptId": {"value": "0190f3a4-7b2c-7def-8a01-23456789abcd"},
    "fencingToken": 42,
    "signedManifest": "version=3\n--signature=00",
    "specVersion": " V2 ",
    "executionBackend": "LOCAL_RUNTIME",
    "schemaVersion": 3,
    "queuedSpecDigest": ")" +
                     kDigestA + R"(",
    "leasedSpecDigest": ")" +
                     kDigestB + R"(",
    "localCapabilityAuthorizationDigest": ")" +
                     kDigestC + R"(",
    "localCapabilityAuthorizationVersion": 7,
    "localCapabilityAuthorizationMode": " FULL_ACCESS ",
    "development": {
      "repositoryRef": "git@example.test:team/app.git",
      "baseCommit": "0123456789abcdef0123456789abcdef01234567",
      "inputFileId": "0190f3a4-7b2c-7def-8a01-23456789abce",
      "sha256": ")" + kDigestA +
                     R"(",
      "length": 1234
    },
    "taskBrief": "修复登录页的布局问题",
    "knowledge": [
      {"targetRelativePath": "skills/review/SKILL.md",
       "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "content": "YWJj"},
      {"targetRelativePath": "notes/empty.md",
       "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "content": ""}
    ],
    "provider": "DV_AGENT",
    "oneTimeSecretEnvelope": "opaque-envelope",
    "workspaceId": "0190f3a4-7b2c-7def-8a01-000000000001",
    "workerId": {"value": "worker-9"},
    "workItemId": "0190f3a4-7b2c-7def-8a01-000000000002",
    "workspaceModel": {
      "provider": " CUSTOM ", "model": " glm-4.6 ", "reasoningEffort": "high",
      "contextWindowTokens": 200000, "autoCompact": false, "autoCompactThresholdPercent": 80
    },
    "mcpServers": [
      {"id": {"value": "mcp-1"}, "name": "files", "command": "/usr/bin/mcp-files",
       "arguments": ["a", 1, "b"],
       "environmentReferences": {"Z_TOKEN": "secret://z", "A_HOME": "env://HOME", "N": 5},
       "timeoutMs": 15000, "literalHeaders": true,
       "autoApprove": ["read", "list", "read"], "allowedTools": ["write"],
       "transport": "HTTP", "resolvedEnvironment": {"A_HOME": "/home/a"}},
      {"id": "mcp-2", "name": "", "command": "npx", "timeoutMs": -1}
    ],
    "agentInstructions": "Be careful.",
    "agentModel": "  ",
    "agentThinkingLevel": " deep ",
    "agentConfigurationVersion": 3,
    "agentTestRun": true,
    "agentMaxSteps": 1000000,
    "somethingNew": {"ignored": true}
  })");
}

TEST(ParseClaim, RealisticClaimBecomesLease) {
  auto result = parse_claim(realistic_claim().dump(2));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The result has two layers. The outer one tells success from an error text, and the inner one
  // tells a lease from no work, so both are checked before the double dereference.
  ASSERT_TRUE(result->has_value());
  const ClaimedLease& lease = **result;

  EXPECT_EQ(lease.attempt_id, "0190f3a4-7b2c-7def-8a01-23456789abcd");
  EXPECT_EQ(lease.fencing_token, 42u);
  EXPECT_EQ(lease.signed_manifest, "version=3\n--signature=00");
  // The claim sends " V2 " with spaces, so the version is trimmed before it is compared. The
  // authorization mode below is trimmed in the same way, and text() gives the trimmed word.
  EXPECT_TRUE(lease.spec_v2);
  EXPECT_EQ(lease.queued_spec_digest, kDigestA);
  EXPECT_EQ(lease.leased_spec_digest, kDigestB);
  EXPECT_EQ(lease.local_capability_authorization_digest, kDigestC);
  EXPECT_EQ(lease.local_capability_authorization_version, 7u);
  EXPECT_EQ(lease.local_capability_authorization_mode.kind,
            LocalCapabilityAuthorizationMode::Kind::kFullAccess);
  EXPECT_EQ(lease.local_capability_authorization_mode.text(), "FULL_ACCESS");

  ASSERT_TRUE(lease.development.has_value());
  EXPECT_EQ(lease.development->repository_ref, "git@example.test:team/app.git");
  EXPECT_EQ(lease.development->base_commit, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(lease.development->input_file_id, "0190f3a4-7b2c-7def-8a01-23456789abce");
  EXPECT_EQ(lease.development->sha256, kDigestA);
  EXPECT_EQ(lease.development->length, 1234u);

  EXPECT_EQ(lease.task_brief, "修复登录页的布局问题");
  ASSERT_EQ(lease.knowledge.size(), 2u);
  EXPECT_EQ(lease.knowledge[0].target_relative_path, "skills/review/SKILL.md");
  // "YWJj" is base64 for "abc"; the lease holds the decoded bytes, while expected_sha256 carries
  // the digest sent with them.
  EXPECT_EQ(lease.knowledge[0].content, "abc");
  EXPECT_EQ(lease.knowledge[0].expected_sha256, knowledge::sha256_hex("abc"));
  EXPECT_EQ(lease.knowledge[1].target_relative_path, "notes/empty.md");
  // Empty content is a valid file, not a missing one.
  EXPECT_EQ(lease.knowledge[1].content, "");

  EXPECT_EQ(lease.provider, "DV_AGENT");
  EXPECT_EQ(lease.one_time_secret_envelope, "opaque-envelope");
  EXPECT_EQ(lease.workspace_id, "0190f3a4-7b2c-7def-8a01-000000000001");
  EXPECT_EQ(lease.worker_id, "worker-9");
  EXPECT_EQ(lease.work_item_id, "0190f3a4-7b2c-7def-8a01-000000000002");

  ASSERT_TRUE(lease.workspace_model.has_value());
  // The claim names no profile, and for the CUSTOM provider that gives CONSERVATIVE. The provider
  // and model lose their surrounding spaces, and the window, compaction flag and threshold are
  // taken as sent.
  const WorkspaceModelSelection expected_model{"CUSTOM", "glm-4.6", "CONSERVATIVE", "high", 200000,
                                               false,    80};
  EXPECT_EQ(*lease.workspace_model, expected_model);

  ASSERT_EQ(lease.mcp_servers.size(), 2u);
  const LeaseMcpServer& files = lease.mcp_servers[0];
  EXPECT_EQ(files.id, "mcp-1");
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.command, "/usr/bin/mcp-files");
  // The number 1 between the strings is dropped without failing the claim, and the remaining
  // arguments keep their order. The environment entry "N": 5 is dropped likewise.
  EXPECT_EQ(files.arguments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      files.environment_references,
      (std::map<std::string, std::string>{{"A_HOME", "env://HOME"}, {"Z_TOKEN", "secret://z"}}));
  EXPECT_EQ(files.timeout_ms, 15000u);
  EXPECT_TRUE(files.literal_headers);
  // Sent as read, list, read: the names come back sorted with the repeat removed, unlike the
  // arguments, whose order is kept.
  EXPECT_EQ(files.auto_approve, (std::vector<std::string>{"list", "read"}));
  EXPECT_EQ(files.allowed_tools, (std::vector<std::string>{"write"}));
  EXPECT_EQ(files.transport, "HTTP");
  EXPECT_EQ(files.resolved_environment,
            (std::map<std::string, std::string>{{"A_HOME", "/home/a"}}));
  // The second server sets few members, so it shows the defaults. Its timeout of -1 is replaced by
  // 30000 rather than refused, and an empty name is accepted.
  const LeaseMcpServer& defaults = lease.mcp_servers[1];
  EXPECT_EQ(defaults.id, "mcp-2");
  EXPECT_EQ(defaults.name, "");
  EXPECT_TRUE(defaults.arguments.empty());
  EXPECT_EQ(defaults.timeout_ms, 30000u);
  EXPECT_FALSE(defaults.literal_headers);
  EXPECT_EQ(defaults.transport, "STDIO");

  EXPECT_EQ(lease.agent_instructions, "Be careful.");
  // A model of two spaces counts as not given, while " deep " below is trimmed and kept.
  EXPECT_EQ(lease.agent_model, std::nullopt);
  EXPECT_EQ(lease.agent_thinking_level, "deep");
  EXPECT_EQ(lease.agent_configuration_version, 3u);
  EXPECT_TRUE(lease.agent_test_run);
  // One million is the highest step count accepted; the error table refuses 1000001.
  EXPECT_EQ(lease.agent_max_steps, 1000000u);
}

// Sends the three required members plus some badly typed optional ones, which fall back instead of
// failing. The numeric specVersion 2 does not count as V2, the configuration version -3 becomes
// absent, and the test-run flag "yes" becomes false.
TEST(ParseClaim, MinimalV1ClaimTakesDefaults) {
  auto result = parse_claim(
      R"({"attemptId":"a","fencingToken":{"value":7},"signedManifest":"m","specVersion":2,
          "queuedSpecDigest":"","agentConfigurationVersion":-3,"agentTestRun":"yes"})");
  ASSERT_TRUE(result.has_value()) << result.error();
  const ClaimedLease& lease = result->value();
  EXPECT_EQ(lease.fencing_token, 7u);
  EXPECT_FALSE(lease.spec_v2);
  // An empty digest reads as absent in this claim, but the error table refuses the same empty
  // digest once specVersion is "V2".
  EXPECT_EQ(lease.queued_spec_digest, std::nullopt);
  // The meaning of a missing authorization mode depends on the spec version: kLegacy here, but
  // kOther with the text "MISSING" for the V2 claim below.
  EXPECT_EQ(lease.local_capability_authorization_mode.kind,
            LocalCapabilityAuthorizationMode::Kind::kLegacy);
  EXPECT_EQ(lease.development, std::nullopt);
  EXPECT_TRUE(lease.knowledge.empty());
  EXPECT_TRUE(lease.mcp_servers.empty());
  EXPECT_EQ(lease.workspace_id, "");
  EXPECT_EQ(lease.worker_id, std::nullopt);
  EXPECT_EQ(lease.agent_configuration_version, std::nullopt);
  EXPECT_FALSE(lease.agent_test_run);
  // A missing step count gives 0, whereas an explicit null is refused in the error table.
  EXPECT_EQ(lease.agent_max_steps, 0u);

  auto v2 =
      parse_claim(R"({"attemptId":"a","fencingToken":1,"signedManifest":"m","specVersion":"V2"})");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->value().local_capability_authorization_mode.text(), "MISSING");
  EXPECT_EQ(v2->value().local_capability_authorization_mode.kind,
            LocalCapabilityAuthorizationMode::Kind::kOther);
}

// An empty or blank body and a JSON null all mean that there is nothing to claim. That is a
// success with an empty inner value, so a caller must not treat it as a failure.
TEST(ParseClaim, NoWork) {
  for (const char* body : {"", "   ", "null", " \n null \t"}) {
    SCOPED_TRACE(body);
    auto result = parse_claim(body);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
}

TEST(ParseClaim, MalformedClaimsGiveTheirTexts) {
  // The fragments are joined as text because some cases need bodies that a JSON object could not
  // hold, such as a repeated member or a byte-order mark. This one has no braces, so cases can add
  // members after it.
  const std::string base = R"("attemptId":"a","fencingToken":1,"signedManifest":"m")";
  const std::string v2 = base + R"(,"specVersion":"V2")";
  // Carries the backend and all three digests but no authorization version or mode, so it gets
  // past the schemaVersion check and fails on completeness.
  const std::string schema3 =
      v2 + R"(,"executionBackend":"LOCAL_RUNTIME","schemaVersion":3,"queuedSpecDigest":")" +
      kDigestA + R"(","leasedSpecDigest":")" + kDigestA +
      R"(","localCapabilityAuthorizationDigest":")" + kDigestA + R"(")";
  // Holds four of the development members and leaves out length, so a case can supply a bad one.
  const std::string dev_ok =
      R"("repositoryRef":"r","baseCommit":")" + std::string(40, '0') +
      R"(","inputFileId":"00000000-0000-0000-0000-000000000000","sha256":")" + kDigestA + R"(")";
  auto knowledge = [&](const std::string& entry) {
    return "{" + base + R"(,"knowledge":[)" + entry + "]}";
  };
  // Left open on purpose: each case adds the digest and content and closes the object. In the
  // base64 cases "YQ" lacks padding and "Y-==" uses the URL-safe alphabet. "YR==" has stray bits:
  // 'R' is 17, binary 010001, and its low four bits must be zero, as they are in 'Q' (16).
  const std::string good_path = R"({"targetRelativePath":"a.md",)";
  struct Case {
    std::string body;
    std::string message;
  };
  // The first rows also fix the order of checks: attemptId, then fencingToken, then the manifest,
  // so "{}" reports attemptId although all three are missing. For schemaVersion, 2 is refused
  // without V2, 1 is refused with V2, and 3 is refused when V2 comes without the LOCAL_RUNTIME
  // backend. Tool lists with "*", a blank name or a control character fail the whole claim, as
  // does a null literalHeaders, although leaving that member out gives false.
  const Case cases[] = {
      {"{", "认领响应不是有效 JSON"},
      {"\xEF\xBB\xBF{" + base + "}", "认领响应不是有效 JSON"},
      {R"({"attemptId":"a","attemptId":"b"})", "认领响应不是有效 JSON"},
      {"{}", "认领响应缺少 attemptId"},
      {"[]", "认领响应缺少 attemptId"},
      {R"({"attemptId":5})", "认领响应缺少 attemptId"},
      {R"({"attemptId":{"value":5}})", "认领响应缺少 attemptId"},
      {R"({"attemptId":"a"})", "认领响应缺少 fencingToken"},
      {R"({"attemptId":"a","fencingToken":-1})", "认领响应缺少 fencingToken"},
      {R"({"attemptId":"a","fencingToken":1.5})", "认领响应缺少 fencingToken"},
      {R"({"attemptId":"a","fencingToken":"7"})", "认领响应缺少 fencingToken"},
      {R"({"attemptId":"a","fencingToken":1})", "认领响应缺少签名清单"},
      {R"({"attemptId":"a","fencingToken":1,"signedManifest":""})", "认领响应缺少签名清单"},
      {"{" + base + R"(,"specVersion":"V3"})", "认领响应包含不支持的执行规格版本"},
      {"{" + base + R"(,"executionBackend":"CLOUD_SANDBOX"})", "本地 Runner 不能执行云端沙箱规格"},
      {"{" + base + R"(,"executionBackend":"local_runtime"})", "认领响应包含不支持的执行后端"},
      {"{" + base + R"(,"executionBackend":1})", "认领响应包含不支持的执行后端"},
      {"{" + base + R"(,"schemaVersion":2})", "本地 Runner 不支持该执行规格 schemaVersion"},
      {"{" + v2 + R"(,"schemaVersion":1})", "本地 Runner 不支持该执行规格 schemaVersion"},
      {"{" + v2 + R"(,"schemaVersion":3})", "本地 Runner 不支持该执行规格 schemaVersion"},
      {"{" + v2 + R"(,"schemaVersion":"2"})", "本地 Runner 不支持该执行规格 schemaVersion"},
      {"{" + v2 + R"(,"queuedSpecDigest":""})", "认领响应中的 queuedSpecDigest 无效"},
      {"{" + base + R"(,"leasedSpecDigest":")" + std::string(64, 'A') + R"("})",
       "认领响应中的 leasedSpecDigest 无效"},
      {"{" + base + R"(,"localCapabilityAuthorizationDigest":7})",
       "认领响应中的 localCapabilityAuthorizationDigest 无效"},
      {"{" + base + R"(,"localCapabilityAuthorizationVersion":0})",
       "认领响应中的本地能力授权版本无效"},
      {"{" + base + R"(,"localCapabilityAuthorizationVersion":"1"})",
       "认领响应中的本地能力授权版本无效"},
      {"{" + schema3 + "}", "schema3 本地执行必须携带完整规格摘要及本机能力授权"},
      {"{" + base + R"(,"development":[]})", "开发输入不是对象"},
      {"{" + base + R"(,"development":{}})", "开发输入包含未知字段或缺少冻结字段"},
      {"{" + base + R"(,"development":{)" + dev_ok + R"(,"length":0}})", "开发输入长度无效"},
      {"{" + base + R"(,"knowledge":{}})", "认领响应中的 Skill 文件清单无效"},
      {knowledge(R"({"targetRelativePath":"","sha256":")" + kDigestA + R"(","content":""})"),
       "认领响应中的 Skill 文件路径无效"},
      {knowledge(good_path + R"("sha256":")" + std::string(64, 'A') + R"(","content":""})"),
       "认领响应中的 Skill 文件摘要无效"},
      {knowledge(good_path + R"("sha256":")" + kDigestA + R"(","content":5})"),
       "认领响应中的 Skill 文件内容无效"},
      {knowledge(good_path + R"("sha256":")" + kDigestA + R"(","content":"YQ"})"),
       "认领响应中的 Skill 文件内容不是有效 Base64"},
      {knowledge(good_path + R"("sha256":")" + kDigestA + R"(","content":"YR=="})"),
       "认领响应中的 Skill 文件内容不是有效 Base64"},
      {knowledge(good_path + R"("sha256":")" + kDigestA + R"(","content":"Y-=="})"),
       "认领响应中的 Skill 文件内容不是有效 Base64"},
      {"{" + base + R"(,"mcpServers":[{"name":"n","command":"c"}]})", "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"mcpServers":[{"id":"i","name":1,"command":"c"}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"mcpServers":[{"id":"i","name":"n","command":"c","literalHeaders":null}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"mcpServers":[{"id":"i","name":"n","command":"c","autoApprove":["*"]}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"mcpServers":[{"id":"i","name":"n","command":"c","allowedTools":[" "]}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"mcpServers":[{"id":"i","name":"n","command":"c","allowedTools":"x"}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base +
           R"(,"mcpServers":[{"id":"i","name":"n","command":"c","autoApprove":["a\u0085"]}]})",
       "MCP 配置或自动批准列表无效"},
      {"{" + base + R"(,"agentMaxSteps":null})", "认领响应中的智能体最大步数无效"},
      {"{" + base + R"(,"agentMaxSteps":1000001})", "认领响应中的智能体最大步数无效"},
      {"{" + base + R"(,"agentMaxSteps":-1})", "认领响应中的智能体最大步数无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = parse_claim(c.body);
    // Must stop the test here, since error() may be read only when the result holds no value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

// The unchanged claim is parsed first, so the later refusal can come from nothing but the erased
// authorization version. The digests and the mode are still present in it, which shows that the
// version is required as well.
TEST(ParseClaim, SchemaThreeWithEverythingPasses) {
  auto result = parse_claim(realistic_claim().dump());
  ASSERT_TRUE(result.has_value());
  Json no_version = realistic_claim();
  no_version.erase("localCapabilityAuthorizationVersion");
  auto refused = parse_claim(no_version.dump());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "schema3 本地执行必须携带完整规格摘要及本机能力授权");
}

TEST(ParseClaim, UnknownMembersAreSkippedWhateverTheyHold) {
  // Every member the parser reads is kept: the realistic claim, with unknown members of every
  // shape around it, reads as the same lease.
  const std::string realistic = realistic_claim().dump();
  const auto plain = parse_claim(realistic);
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  // Builds an array of 10001 numbers, to show that a long unknown value does not make the parser
  // give up.
  std::string numbers = "[";
  for (int i = 0; i < 10000; ++i) numbers += "1,";
  numbers += "1]";
  // The 126 arrays sit inside the root object, which makes 127 levels, the deepest accepted here.
  // The repeated "zTwice", and the repeated "a" within it, are tolerated because they belong to
  // unknown members.
  const std::string unknown = R"({"zNumbers":)" + numbers + R"(,"zDeep":)" + std::string(126, '[') +
                              std::string(126, ']') + R"(,"zTwice":1,"zTwice":{"a":1,"a":2},)";
  // Dropping the first character removes the opening brace. The unknown text supplies its own
  // brace and ends in a comma, so the two join into one object with the unknown members ahead of
  // the known ones.
  const auto skipped = parse_claim(unknown + realistic.substr(1));
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  ASSERT_TRUE(skipped->has_value());
  EXPECT_EQ((*skipped)->attempt_id, (*plain)->attempt_id);
  EXPECT_EQ((*skipped)->knowledge.size(), (*plain)->knowledge.size());
  EXPECT_EQ((*skipped)->mcp_servers, (*plain)->mcp_servers);
  EXPECT_EQ((*skipped)->workspace_model, (*plain)->workspace_model);
  EXPECT_EQ((*skipped)->agent_max_steps, (*plain)->agent_max_steps);

  // Still JSON text, nested no deeper than the reader allows.
  const std::string too_deep =
      R"({"zDeep":)" + std::string(127, '[') + std::string(127, ']') + "," + realistic.substr(1);
  EXPECT_EQ(parse_claim(too_deep).error(), "认领响应不是有效 JSON");
  // A known member given twice is still refused.
  EXPECT_EQ(parse_claim(R"({"attemptId":"a",)" + realistic.substr(1)).error(),
            "认领响应不是有效 JSON");
}

TEST(ParseClaim, KnowledgeContentIsStrictBase64) {
  // The argument points to a temporary that lives until the end of this statement, so the parser
  // may read through it during the call but the result must not refer back to it.
  auto decoded = parse_knowledge_bundle(&(const Json&)Json::parse(
      R"([{"targetRelativePath":"a","sha256":")" + kDigestA + R"(","content":"YQ=="}])"));
  ASSERT_TRUE(decoded.has_value());
  // "YQ==" decodes to "a", whose SHA-256 is not 64 'a's, yet parsing succeeds. The parser checks
  // the form of the digest and does not compare it with the content, so a match must not be
  // assumed from a parsed bundle.
  EXPECT_EQ(decoded->at(0).content, "a");
  EXPECT_EQ(decoded->at(0).target_relative_path, "a");
}

TEST(WorkspaceModel, SelectionRules) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<WorkspaceModelSelection> expected;
  };
  // Numbers out of range and values of the wrong type fall back: a window of 999 becomes 128000, a
  // threshold of 96 becomes 90, and "no" for autoCompact becomes true. A window of 10000000 and a
  // threshold of 50 are kept. An effort of 5 becomes empty, but the string "High" refuses the
  // whole selection. Without a profile, CUSTOM gets CONSERVATIVE and OPENAI gets its own name; a
  // profile of "CUSTOM" is refused for both.
  const Case cases[] = {
      {"custom default profile", R"({"provider":"CUSTOM","model":"m"})",
       WorkspaceModelSelection{"CUSTOM", "m", "CONSERVATIVE", "", 128000, true, 90}},
      {"own provider profile", R"({"provider":"OPENAI","model":"m","contextWindowTokens":999,
         "autoCompact":"no","autoCompactThresholdPercent":96})",
       WorkspaceModelSelection{"OPENAI", "m", "OPENAI", "", 128000, true, 90}},
      {"custom named profile", R"({"provider":"CUSTOM","model":"m","profile":" DEEPSEEK ",
         "reasoningEffort":5,"contextWindowTokens":10000000,"autoCompactThresholdPercent":50})",
       WorkspaceModelSelection{"CUSTOM", "m", "DEEPSEEK", "", 10000000, true, 50}},
      {"foreign profile", R"({"provider":"OPENAI","model":"m","profile":"CUSTOM"})", std::nullopt},
      {"custom unknown profile", R"({"provider":"CUSTOM","model":"m","profile":"CUSTOM"})",
       std::nullopt},
      {"capital effort", R"({"provider":"GLM","model":"m","reasoningEffort":"High"})",
       std::nullopt},
      {"blank model", R"({"provider":"GLM","model":"  "})", std::nullopt},
      {"blank provider", R"({"provider":" ","model":"m"})", std::nullopt},
      {"not an object", R"("GLM")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = Json::parse(c.json);
    EXPECT_EQ(parse_workspace_model(&value), c.expected);
  }
  // A null pointer stands for a member that is not there and gives no selection, the same result
  // as a refused one.
  EXPECT_EQ(parse_workspace_model(nullptr), std::nullopt);
}

// Names are compared as sent, without trimming: " c " keeps its spaces and sorts first because a
// space comes before letters.
TEST(McpToolNames, SortedDistinctAndStrict) {
  EXPECT_EQ(parse_mcp_tool_names(Json::parse(R"(["b","a","b"," c "])")),
            (std::vector<std::string>{" c ", "a", "b"}));
  // An empty list is a valid result and must stay distinct from nullopt, which marks a refused
  // list.
  EXPECT_EQ(parse_mcp_tool_names(Json::parse("[]")), std::vector<std::string>{});
  // One bad entry refuses the list instead of being skipped, unlike the server arguments. The tab
  // and the delete character (0x7F) show that control characters are refused inside a name too.
  for (const char* bad :
       {R"(["*"])", R"([""])", R"(["a\tb"])", R"(["a\u007f"])", R"([1])", R"({"a":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_mcp_tool_names(Json::parse(bad)), std::nullopt);
  }
}

}  // namespace
}  // namespace dravon::control_plane
