/*
 * Starts egress brokers from a valid authorization, changed a little at a time, and pins down
 * which inputs are refused and what a started broker hands out. The credential test rebuilds the
 * URL, key and proofs from their inputs instead of comparing stored values, so a change in field
 * order, label or length prefix shows up. Two pieces of process-wide state link the tests: the
 * DRAVON_DESKTOP_BRIDGE_TOKEN variable, which tests set or clear before they rely on it, and the
 * failure-log sink, which keeps its first installation.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "broker_test_support.hpp"
#include "egress_broker/broker.hpp"
#include "lease/auto_approval.hpp"

namespace dravon::egress_broker {
namespace {

using test::valid_authorization;

// Returns the same bytes on each call, so one call can supply the grant and a later one its
// expected digest. The JSON is encoded URL-safe and without padding.
std::string grant_text() {
  const std::string document =
      R"({"schema":"dravon.system-operation-grant.v1","tenantId":"t","workspaceId":"w",)"
      R"("actorId":"a","workerId":"k","applicationId":"p","operationId":"o","attemptId":"x",)"
      R"("input":{"accountId":"acc","workflowId":"wf","nodeId":"n","nodeVersion":"3",)"
      R"("action":"APPROVE","opinion":"","idempotencyKey":"key"},)"
      R"("servers":[{"serverId":"s1","serverName":"E10"}],"expiresAtEpochSeconds":1000})";
  return base64::encode(document, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
}

// Appends one line of the proof text as name, byte length and value: field(text, "profile", "V2")
// adds "profile=2:V2" and a newline. The length keeps a value that itself holds "=" or a newline
// from passing for another field.
void field(std::string& text, std::string_view name, std::string_view value) {
  text += std::string(name) + "=" + std::to_string(value.size()) + ":" + std::string(value) + "\n";
}

TEST(BrokerStart, EachInvalidFieldAloneIsRefused) {
  ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
  using Change = std::function<void(ModelEgressAuthorization&)>;
  struct Case {
    const char* name;
    Change change;
  };
  // One character short of the 64 that valid_authorization uses. The lambdas below capture it by
  // reference, so it has to be declared before the table and outlive it.
  const std::string digest63(63, 'a');
  // Some cases set two fields together so that a mismatch between them cannot be the cause of the
  // refusal: "other mode" moves both modes to READ_ONLY, and the lower-case provider is copied
  // into the profile. The token case drops one byte from 5 + 64 = 69. The blank model mixes ASCII
  // spaces with the three UTF-8 bytes of the ideographic space U+3000.
  const Case cases[] = {
      {"task id in upper case",
       [](auto& a) { a.task_id = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"; }},
      {"task id without dashes", [](auto& a) { a.task_id = std::string(36, 'a'); }},
      {"task token of 68 bytes", [](auto& a) { a.task_token.pop_back(); }},
      {"task token with the broker prefix",
       [](auto& a) { a.task_token = "dvbk_" + std::string(64, 'e'); }},
      {"task token with upper-case digits",
       [](auto& a) { a.task_token = "dvtt_" + std::string(64, 'E'); }},
      {"endpoint with a path", [](auto& a) { a.endpoint = "https://platform.example.com/api"; }},
      {"execution_spec_digest of 63 characters",
       [&](auto& a) { a.execution_spec_digest = digest63; }},
      {"queued digest of 65",
       [](auto& a) { a.queued_execution_spec_digest = std::string(65, 'a'); }},
      {"capability digest in upper case",
       [](auto& a) { a.local_capability_digest = std::string(64, 'A'); }},
      {"version 0", [](auto& a) { a.local_capability_version = 0; }},
      {"other mode", [](auto& a) { a.local_capability_mode = a.tool_snapshot_mode = "READ_ONLY"; }},
      {"MCP digest", [&](auto& a) { a.mcp_snapshot_digest = digest63; }},
      {"tool mode differs", [](auto& a) { a.tool_snapshot_mode = "full_access"; }},
      {"tool digest", [&](auto& a) { a.tool_snapshot_digest = digest63; }},
      {"tenant id", [](auto& a) { a.tenant_id = "tenant"; }},
      {"workspace id", [](auto& a) { a.workspace_id += "0"; }},
      {"work item id", [](auto& a) { a.work_item_id = "0190a1b2-c3d4-7e5f-8a9b-00000000000C"; }},
      {"provider in lower case", [](auto& a) { a.model_provider = a.model_profile = "glm"; }},
      {"provider of 41 bytes",
       [](auto& a) { a.model_provider = a.model_profile = std::string(41, 'G'); }},
      {"profile of another provider", [](auto& a) { a.model_profile = "AUTO"; }},
      {"CUSTOM with profile CUSTOM",
       [](auto& a) { a.model_provider = a.model_profile = "CUSTOM"; }},
      {"model of 301 bytes", [](auto& a) { a.model = std::string(301, 'm'); }},
      {"blank model", [](auto& a) { a.model = " \xe3\x80\x80 "; }},
      {"model with a tab", [](auto& a) { a.model = "glm\t4"; }},
      {"grant not accepted", [](auto& a) { a.auto_approval_grant = "bm90LWEtZ3JhbnQ"; }},
      {"gateway with a doubled slash",
       [](auto& a) { a.gateway_base_url = a.endpoint + "/" + gateway_path(a); }},
  };
  for (const Case& c : cases) {
    // All cases expect the same error, so this name is what tells a failing case from the others.
    SCOPED_TRACE(c.name);
    ModelEgressAuthorization a = valid_authorization();
    c.change(a);
    // Model and provider changes move the gateway URL with them.
    if (std::string_view(c.name) != "gateway with a doubled slash") {
      // A URL left over from the unchanged fields could itself cause the refusal and hide a
      // missing check on the field under test. The doubled-slash case is left out because this
      // line would overwrite its change.
      a.gateway_base_url = a.endpoint + gateway_path(a);
    }
    auto started = ModelEgressBroker::start(std::move(a));
    // Must be an ASSERT, since the next lines read error(), which a started broker does not have.
    // A failure here also skips the remaining cases.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), ModelEgressStartError::kInvalidAuthorization);
    EXPECT_EQ(message(started.error()), "模型出口代理授权上下文无效");
  }
}

// The 31-character bridge token stays set for all cases. The loopback test expects the same token
// to be refused, so these starts show that it does not matter beside an https endpoint.
TEST(BrokerStart, AcceptedVariants) {
  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", std::string(31, 't').c_str(), 1);
  using Change = std::function<void(ModelEgressAuthorization&)>;
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"CUSTOM with DEEPSEEK",
       [](auto& a) {
         // CUSTOM is accepted with the profile of a named provider, whereas the refusal table
         // expects CUSTOM with profile CUSTOM to fail.
         a.model_provider = "CUSTOM";
         a.model_profile = "DEEPSEEK";
       }},
      {"KIMI with KIMI", [](auto& a) { a.model_provider = a.model_profile = "KIMI"; }},
      {"endpoint with a trailing slash", [](auto& a) { a.endpoint += "/"; }},
      {"short bridge token beside https", [](auto&) {}},
      {"no work item", [](auto& a) { a.work_item_id.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelEgressAuthorization a = valid_authorization();
    c.change(a);
    // gateway_path begins with a slash, so an endpoint ending in "/" would give the doubled slash
    // that the refusal test rejects.
    std::string base = a.endpoint;
    while (base.ends_with('/')) base.pop_back();
    a.gateway_base_url = base + gateway_path(a);
    EXPECT_TRUE(ModelEgressBroker::start(std::move(a)).has_value());
  }
}

TEST(BrokerStart, DesktopBridgeTokenOnLoopbackEndpoints) {
  // The variable has to be set before start is called, as the authorization itself carries no
  // bridge token.
  const auto start_with = [](const std::string& token) {
    ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", token.c_str(), 1);
    return ModelEgressBroker::start(valid_authorization("http://127.0.0.1:8080"));
  };
  EXPECT_EQ(start_with(std::string(31, 't')).error(), ModelEgressStartError::kInvalidAuthorization);
  EXPECT_EQ(start_with(std::string(32, '+')).error(), ModelEgressStartError::kInvalidAuthorization);
  EXPECT_EQ(start_with(std::string(129, 't')).error(),
            ModelEgressStartError::kInvalidAuthorization);
  // 4 + 28 = 32 characters, one more than the refused 31, and with "-" and "_", which are accepted
  // where "+" is not.
  EXPECT_TRUE(start_with("Ab-_" + std::string(28, '9')).has_value());
  ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
  // An unset variable is no error on a loopback endpoint, unlike a malformed one.
  EXPECT_TRUE(ModelEgressBroker::start(valid_authorization("http://127.0.0.1:8080")).has_value());

  EXPECT_EQ(desktop_bridge_token_value("http://127.0.0.1:8080", std::string(32, 'x')).value(),
            std::string(32, 'x'));
  EXPECT_EQ(desktop_bridge_token_value("http://localhost:8080", std::string(5, 'x')).value(),
            std::nullopt);
}

TEST(BrokerStart, CredentialsAndProofsCanBeRecomputed) {
  ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
  for (const bool with_grant : {false, true}) {
    SCOPED_TRACE(with_grant ? "with grant" : "without grant");
    ModelEgressAuthorization a = valid_authorization();
    if (with_grant) a.auto_approval_grant = grant_text();
    a.development_context = R"({"task":"t","database":{"observationTimeoutMs":100}})";
    // start takes the authorization by move, so the expected values below are computed from this
    // copy.
    const ModelEgressAuthorization copy = a;
    auto broker = ModelEgressBroker::start(std::move(a));
    ASSERT_TRUE(broker.has_value());
    const ModelEgressEnvironment& env = broker->environment();

    const std::string address = "127.0.0.1:" + std::to_string(ntohs(env.address.sin_port));
    const std::string prefix = "http://" + address + "/";
    ASSERT_TRUE(env.base_url.starts_with(prefix));
    // The nonce is known only from the URL, where it fills the 64 characters after the address.
    // The prefix check above must come first, or substr could cut at the wrong place.
    const std::string nonce = env.base_url.substr(prefix.size(), 64);
    EXPECT_TRUE(test::valid_digest_text(nonce));
    EXPECT_EQ(env.base_url, prefix + nonce + gateway_path(copy));

    // The task token is the HMAC key, and the message joins label, nonce and address with
    // newlines. The key is therefore tied to this one listener: 5 prefix characters plus 64 hex
    // digits make 69.
    const std::string key =
        "dvbk_" + digest::hmac_sha256_hex(copy.task_token, "dravon.model-egress.broker-token.v1\n" +
                                                               nonce + "\n" + address);
    EXPECT_EQ(env.api_key, key);
    EXPECT_EQ(env.api_key.size(), 69u);

    // The proof covers these bytes exactly, so names, order and lengths must match what the broker
    // hashes. The API key appears as a field and is also the HMAC key.
    std::string text = "dravon.model-egress.broker-binding.v1\n";
    field(text, "profile", "V2");
    field(text, "providerKind", "DvAgent");
    field(text, "agentProvider", "dravon-workspace");
    field(text, "endpoint", copy.endpoint);
    field(text, "tenantId", copy.tenant_id);
    field(text, "workspaceId", copy.workspace_id);
    field(text, "taskId", copy.task_id);
    field(text, "gatewayBaseUrl", copy.gateway_base_url);
    field(text, "brokerBaseUrl", env.base_url);
    field(text, "brokerApiKey", env.api_key);
    field(text, "executionSpecDigest", copy.execution_spec_digest);
    field(text, "queuedExecutionSpecDigest", copy.queued_execution_spec_digest);
    field(text, "localCapabilityDigest", copy.local_capability_digest);
    field(text, "localCapabilityVersion", "7");
    field(text, "localCapabilityMode", "FULL_ACCESS");
    field(text, "modelProvider", "GLM");
    field(text, "modelProfile", "GLM");
    field(text, "model", test::kModel);
    field(text, "mcpSnapshotDigest", copy.mcp_snapshot_digest);
    field(text, "toolSnapshotMode", "FULL_ACCESS");
    field(text, "toolSnapshotDigest", copy.tool_snapshot_digest);
    // Without a grant the line is absent altogether, not present with an empty value. With one,
    // its digest is bound instead of the grant text.
    if (with_grant) {
      field(text, "autoApprovalGrantDigest", auto_approval::digest(grant_text()).value());
    }
    // One label line plus 21 fields make 22, and the grant digest makes 23. This guards the list
    // above against a dropped or doubled field.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), with_grant ? 23 : 22);
    EXPECT_EQ(env.proof, digest::hmac_sha256_hex(env.api_key, text));
    EXPECT_EQ(env.auto_approval_grant, copy.auto_approval_grant);

    // The broker publishes a rewritten context: "database" now precedes "task", and
    // observationTimeoutMs has given way to kind and requestTimeoutMs. The proof below covers this
    // text, not the input.
    const std::string context =
        R"({"database":{"kind":"RUNNER_HOST_V1","requestTimeoutMs":800},"task":"t"})";
    EXPECT_EQ(env.development_context, context);
    // Both proofs use the same key, so the differing first line keeps one from standing in for the
    // other.
    std::string context_text = "dravon.development-ctx.proof.v1\n";
    field(context_text, "executionSpecDigest", copy.execution_spec_digest);
    field(context_text, "context", context);
    EXPECT_EQ(env.development_context_proof, digest::hmac_sha256_hex(env.api_key, context_text));
  }
}

// An unparsable context does not stop the broker from starting; context and proof are both left
// out.
TEST(BrokerStart, ContextThatIsNotJsonGetsNoProof) {
  ModelEgressAuthorization a = valid_authorization();
  a.development_context = "{not json";
  auto broker = ModelEgressBroker::start(std::move(a));
  ASSERT_TRUE(broker.has_value());
  EXPECT_EQ(broker->environment().development_context, std::nullopt);
  EXPECT_EQ(broker->environment().development_context_proof, std::nullopt);
}

// Both brokers are alive at once, so they cannot share a port. Port and nonce feed the URL and the
// key, and those feed the proof, so all four differ even for identical authorizations.
TEST(BrokerStart, TwoBrokersOfOneTaskDiffer) {
  auto first = ModelEgressBroker::start(valid_authorization());
  auto second = ModelEgressBroker::start(valid_authorization());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->environment().address.sin_port, second->environment().address.sin_port);
  EXPECT_NE(first->environment().base_url, second->environment().base_url);
  EXPECT_NE(first->environment().api_key, second->environment().api_key);
  EXPECT_NE(first->environment().proof, second->environment().proof);
}

TEST(FailureLogSink, FirstInstallationWins) {
  // Does two jobs: instance() makes sure the capturing sink is installed before the second
  // attempt, and take() drops lines left by earlier tests.
  test::CapturedLog::instance().take();
  bool second_called = false;
  install_model_egress_log_sink([&](const std::string&) { second_called = true; });
  emit_log_line("one line");
  EXPECT_FALSE(second_called);
  EXPECT_EQ(test::CapturedLog::instance().take(), std::vector<std::string>{"one line"});
}

TEST(FailureLogSinkDeathTest, WithoutSinkLinesGoToStandardError) {
  // The threadsafe style runs the child as a fresh process that executes just this test. A plain
  // fork would inherit a sink installed by an earlier test, and the line would never reach
  // standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        emit_log_line("model_egress_stream_end task_id=x");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^model_egress_stream_end task_id=x\n$");
}

}  // namespace
}  // namespace dravon::egress_broker
