// The adapter in process, against a loopback platform: which pairs reach it, the order of the
// argument checks, and how each kind of answer leaves the adapter.
#include "commands/generated_http_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/generated_answers.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon::http {
namespace {

using runtime::ApiRequest;
using testing::HttpTestServer;
using testing::ScriptedResponse;
using Options = std::map<std::string, std::string>;

// kId and kIdUpper are the same UUIDv7 in two spellings, which matters where source ids are
// compared for repeats.
constexpr char kId[] = "0190a1b2-c3d4-7e5f-ab01-000000000001";
constexpr char kIdUpper[] = "0190A1B2-C3D4-7E5F-AB01-000000000001";
constexpr char kId2[] = "0190a1b2-c3d4-7e5f-ab01-000000000002";
// Well formed, but the third group starts with 4 instead of 7, so it fails only the version part
// of the id check.
constexpr char kUuid4[] = "0190a1b2-c3d4-4e5f-ab01-000000000001";

using dravon::testing::clear_proxy_environment;

// GoogleTest builds a new fixture for each test, so the server's connection count and queued
// answers never carry over. The proxy settings are cleared before the test body creates an
// adapter.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_environment(); }

  GeneratedHttpApi api() {
    auto built = GeneratedHttpApi::create(server.base_url());
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  HttpTestServer server;
};

TEST_F(AdapterTest, ConstructionCodesAndUnavailablePairs) {
  // A plain http address on an outside host is refused while the adapter is being built, before
  // there is any request to execute.
  auto denied = GeneratedHttpApi::create("http://example.com/v1");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "CLI_ENDPOINT_DENIED");

  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", "x", 1);
  // The token is read from the environment during create, so the variable has to be set before
  // this call. It is removed again afterwards, or the next create in this test would fail as well.
  auto bad_token = GeneratedHttpApi::create(server.base_url());
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error(), "CLI_DESKTOP_BRIDGE_TOKEN_INVALID");
  ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");

  auto built = GeneratedHttpApi::create(server.base_url() + "/");
  ASSERT_TRUE(built.has_value());
  // The slash added to the address above is dropped, so both spellings of the base address give
  // the same transport.
  EXPECT_EQ(built->transport().base_url(), server.base_url());
  // 10 * 1024 * 1024 bytes. The oversized answer in a later test is exactly one byte longer.
  EXPECT_EQ(built->transport().response_cap(), 10485760u);

  // Outside the table nothing of the request is looked at, whatever it holds; names are exact.
  for (const auto& [family, action] :
       {std::pair{"comment", "list"}, std::pair{"auth", "status"}, std::pair{"workspace", "create"},
        std::pair{"attachment", "list"}, std::pair{"Auth", "login"}, std::pair{"user", "SHOW"}}) {
    SCOPED_TRACE(std::string(family) + " " + action);
    // Several parts of this request would fail a check of their own: "x" and "t" are not UUIDv7,
    // the body is empty and there is no credential. Getting the unavailable code regardless shows
    // that the pair is looked up first.
    const auto result =
        built->execute(ApiRequest{family, action, {"x"}, {{"body", ""}}, "t", "k"}, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CLI_OPERATION_UNAVAILABLE");
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

// Every check fails with its own code in its place, before anything is sent.
TEST_F(AdapterTest, ArgumentChecksInOrder) {
  // A case without a credential does double duty. If an argument is wrong, the argument's code
  // must win; if all arguments are right, CLI_AUTH_REQUIRED proves that they passed, without a
  // request being sent.
  struct Case {
    const char* name;
    ApiRequest request;
    std::optional<std::string> credential;
    std::string code;
  };
  // One byte over the limit, which applies after trimming. With a blank on each side it is still
  // 50001 and fails, while a line break, 50000 bytes and a tab make 50002 raw bytes and pass.
  const std::string big_body(50001, 'b');
  const std::string wide_body(20000 * 3, 'x');
  // The character takes three bytes in UTF-8, so 4001 of them are 12003 bytes. Cutting three bytes
  // with substr(3) removes exactly one character, and the remaining 4000 pass: the limit counts
  // characters, not bytes.
  std::string query_4001;
  for (int i = 0; i < 4001; ++i) query_4001 += "问";
  // Same idea for the display name: 256 characters fail, and the 255 left by substr(3) pass
  // although they take 765 bytes.
  std::string name_256;
  for (int i = 0; i < 256; ++i) name_256 += "名";
  // The loop number fills the last twelve digits, so all ids are valid and distinct. The refusal
  // therefore comes from their count and not from the format or a repeat.
  std::string ids_101;
  for (int i = 0; i < 101; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-ab01-%012d", i);
    ids_101 += (i > 0 ? "," : "") + std::string(id);
  }
  const std::string tenant = kId;
  const Options query{{"query", "q"}};
  // Workspace, agent and tenant are valid here, so the outcome depends on the options and the
  // credential alone.
  const auto knowledge = [&](Options options) {
    return ApiRequest{"knowledge", "test", {kId, kId2}, std::move(options), tenant, std::nullopt};
  };
  // A missing value and a bad one usually have separate codes, but a malformed tenant gets the
  // same code as a missing one. A malformed work item id is reported even when the body is missing
  // too. The version must fit a signed 64-bit integer: 9223372036854775808 is one past the
  // maximum, while "-0" is accepted. Source ids may have blanks around the comma, and repeats are
  // compared by exact spelling, so kId followed by kIdUpper passes while kId twice does not.
  const Case cases[] = {
      {"logout without session", {"auth", "logout", {}, {}, {}, {}}, "t", "CLI_SESSION_REQUIRED"},
      {"logout without credential", {"auth", "logout", {"s"}, {}, {}, {}}, {}, "CLI_AUTH_REQUIRED"},
      {"user id checked before credential",
       {"user", "show", {kUuid4}, {}, {}, {}},
       {},
       "CLI_ARGUMENT_INVALID"},
      {"profile without credential", {"user", "show", {}, {}, {}, {}}, {}, "CLI_AUTH_REQUIRED"},
      {"workspace list without credential",
       {"workspace", "list", {}, {}, {}, {}},
       {},
       "CLI_AUTH_REQUIRED"},
      {"workspace show without id",
       {"workspace", "show", {}, {}, {}, {}},
       "t",
       "CLI_WORKSPACE_REQUIRED"},
      {"workspace show bad id",
       {"workspace", "show", {"w1"}, {}, {}, {}},
       "t",
       "CLI_ARGUMENT_INVALID"},
      {"comment without work item",
       {"comment", "create", {}, {{"body", "hi"}}, tenant, {}},
       "t",
       "CLI_WORK_ITEM_REQUIRED"},
      {"comment bad work item",
       {"comment", "create", {"w"}, {}, tenant, {}},
       "t",
       "CLI_ARGUMENT_INVALID"},
      {"comment without body",
       {"comment", "create", {kId}, {}, tenant, {}},
       "t",
       "CLI_COMMENT_BODY_REQUIRED"},
      {"comment blank body",
       {"comment", "create", {kId}, {{"body", " \t\u3000 "}}, tenant, {}},
       "t",
       "CLI_COMMENT_BODY_INVALID"},
      {"comment 50001 bytes",
       {"comment", "create", {kId}, {{"body", " " + big_body + " "}}, tenant, {}},
       "t",
       "CLI_COMMENT_BODY_INVALID"},
      {"comment 20000 three-byte characters",
       {"comment", "create", {kId}, {{"body", wide_body}}, tenant, {}},
       "t",
       "CLI_COMMENT_BODY_INVALID"},
      {"comment of 50000 bytes reaches the credential",
       {"comment", "create", {kId}, {{"body", "\n" + big_body.substr(1) + "\t"}}, tenant, {}},
       {},
       "CLI_AUTH_REQUIRED"},
      {"comment bad mention before credential",
       {"comment", "create", {kId}, {{"body", "see mention://agent/x"}}, tenant, {}},
       {},
       "CLI_COMMENT_MENTION_INVALID"},
      {"comment without credential",
       {"comment", "create", {kId}, {{"body", "hi"}}, tenant, {}},
       {},
       "CLI_AUTH_REQUIRED"},
      {"delete without comment",
       {"comment", "delete", {}, {{"version", "1"}}, tenant, {}},
       "t",
       "CLI_COMMENT_REQUIRED"},
      {"delete without version",
       {"comment", "delete", {kId}, {}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_REQUIRED"},
      {"delete version -1",
       {"comment", "delete", {kId}, {{"version", "-1"}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete version 1.0",
       {"comment", "delete", {kId}, {{"version", "1.0"}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete version with a blank",
       {"comment", "delete", {kId}, {{"version", " 1"}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete version empty",
       {"comment", "delete", {kId}, {{"version", ""}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete version past 64 bits",
       {"comment", "delete", {kId}, {{"version", "9223372036854775808"}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete version +-1",
       {"comment", "delete", {kId}, {{"version", "+-1"}}, tenant, {}},
       "t",
       "CLI_COMMENT_VERSION_INVALID"},
      {"delete -0 reaches the credential",
       {"comment", "delete", {kId}, {{"version", "-0"}}, tenant, {}},
       {},
       "CLI_AUTH_REQUIRED"},
      {"knowledge without tenant",
       {"knowledge", "test", {kId, kId2}, query, std::nullopt, {}},
       "t",
       "CLI_TENANT_REQUIRED"},
      {"knowledge tenant not a UUIDv7",
       {"knowledge", "test", {kId, kId2}, query, "t1", {}},
       "t",
       "CLI_TENANT_REQUIRED"},
      {"knowledge without workspace",
       {"knowledge", "test", {}, query, tenant, {}},
       "t",
       "CLI_WORKSPACE_REQUIRED"},
      {"knowledge without agent",
       {"knowledge", "test", {kId}, query, tenant, {}},
       "t",
       "CLI_AGENT_REQUIRED"},
      {"knowledge bad agent",
       {"knowledge", "test", {kId, kUuid4}, query, tenant, {}},
       "t",
       "CLI_ARGUMENT_INVALID"},
      {"knowledge without query", knowledge({}), "t", "CLI_KNOWLEDGE_QUERY_REQUIRED"},
      {"knowledge blank query", knowledge({{"query", "  "}}), "t", "CLI_KNOWLEDGE_QUERY_INVALID"},
      {"knowledge 4001 characters", knowledge({{"query", query_4001}}), "t",
       "CLI_KNOWLEDGE_QUERY_INVALID"},
      {"4000 characters reach the credential",
       knowledge({{"query", " " + query_4001.substr(3) + " "}}),
       {},
       "CLI_AUTH_REQUIRED"},
      {"top-k 0", knowledge({{"query", "q"}, {"top-k", "0"}}), "t", "CLI_KNOWLEDGE_TOP_K_INVALID"},
      {"top-k 51", knowledge({{"query", "q"}, {"top-k", "51"}}), "t",
       "CLI_KNOWLEDGE_TOP_K_INVALID"},
      {"mode in lower case", knowledge({{"query", "q"}, {"mode", "hybrid"}}), "t",
       "CLI_KNOWLEDGE_MODE_INVALID"},
      {"mode with a blank", knowledge({{"query", "q"}, {"mode", "HYBRID "}}), "t",
       "CLI_KNOWLEDGE_MODE_INVALID"},
      {"source ids with a trailing comma",
       knowledge({{"query", "q"}, {"source-ids", std::string(kId) + ","}}), "t",
       "CLI_KNOWLEDGE_SOURCE_IDS_INVALID"},
      {"source ids repeated exactly",
       knowledge({{"query", "q"}, {"source-ids", std::string(kId) + ", " + kId}}), "t",
       "CLI_KNOWLEDGE_SOURCE_IDS_INVALID"},
      {"101 source ids", knowledge({{"query", "q"}, {"source-ids", ids_101}}), "t",
       "CLI_KNOWLEDGE_SOURCE_IDS_INVALID"},
      {"score NaN", knowledge({{"query", "q"}, {"minimum-score", "NaN"}}), "t",
       "CLI_KNOWLEDGE_SCORE_INVALID"},
      {"score inf", knowledge({{"query", "q"}, {"minimum-score", "inf"}}), "t",
       "CLI_KNOWLEDGE_SCORE_INVALID"},
      {"score 1.5", knowledge({{"query", "q"}, {"minimum-score", "1.5"}}), "t",
       "CLI_KNOWLEDGE_SCORE_INVALID"},
      {"score 1e400", knowledge({{"query", "q"}, {"minimum-score", "1e400"}}), "t",
       "CLI_KNOWLEDGE_SCORE_INVALID"},
      {"valid options reach the credential",
       knowledge({{"query", "q"},
                  {"top-k", "+50"},
                  {"minimum-score", "1"},
                  {"source-ids", std::string(kId) + " , " + kIdUpper}}),
       {},
       "CLI_AUTH_REQUIRED"},
      {"preview without file",
       {"knowledge", "preview", {kId, kId2}, {{"display-name", "n"}}, tenant, {}},
       "t",
       "CLI_FILE_REQUIRED"},
      {"preview without name",
       {"knowledge", "preview", {kId, kId2, kId}, {}, tenant, {}},
       "t",
       "CLI_KNOWLEDGE_NAME_REQUIRED"},
      {"preview 256 characters",
       {"knowledge", "preview", {kId, kId2, kId}, {{"display-name", name_256}}, tenant, {}},
       "t",
       "CLI_KNOWLEDGE_NAME_INVALID"},
      {"preview 255 characters reach the credential",
       {"knowledge",
        "preview",
        {kId, kId2, kId},
        {{"display-name", name_256.substr(3)}},
        tenant,
        {}},
       {},
       "CLI_AUTH_REQUIRED"},
  };
  // One adapter serves all cases, so a refused request must not affect the next one.
  auto adapter = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = adapter.execute(c.request, c.credential);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.code);
  }
  // Covers the whole table, including the cases that do carry a credential.
  EXPECT_EQ(server.connection_count(), 0u);
}

// How each kind of answer leaves the adapter.
TEST_F(AdapterTest, AnswersBecomeCodesOrOneMaskedCell) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string code;  // empty: success
  };
  // A code sent by the platform passes through unchanged; an answer that arrives but cannot be
  // used becomes CLI_REMOTE_FAILURE, even with status 200. If no complete answer within the cap
  // arrives, the code is CLI_HTTP_REQUEST_FAILED. Adjacent literals are joined, so the first case
  // holds COMMENT_VERSION_CONFLICT. The byte 0xff never occurs in valid UTF-8, and that case uses
  // an ordinary literal because raw strings do not process escapes.
  const Case cases[] = {
      {"problem code unchanged",
       ScriptedResponse::json(409,
                              R"({"type":"t","title":"t","status":409,"code":"COMMENT_VERSION_)"
                              R"(CONFLICT","retryable":false,"traceId":"x"})"),
       "COMMENT_VERSION_CONFLICT"},
      {"problem without code", ScriptedResponse::json(404, R"({"type":"t","title":"t"})"),
       "CLI_REMOTE_FAILURE"},
      {"problem not JSON", ScriptedResponse::text(502, "bad gateway"), "CLI_REMOTE_FAILURE"},
      {"4xx with an empty body", ScriptedResponse::text(400, ""), "CLI_REMOTE_FAILURE"},
      {"2xx that is not the record", ScriptedResponse::json(200, R"({"id":1})"),
       "CLI_REMOTE_FAILURE"},
      {"2xx that is not UTF-8", ScriptedResponse::json(200, "{\"id\":\"\xff\"}"),
       "CLI_REMOTE_FAILURE"},
      {"oversized answer", ScriptedResponse::filled(200, 10485761), "CLI_HTTP_REQUEST_FAILED"},
      {"connection dropped", ScriptedResponse::close_without_answer(), "CLI_HTTP_REQUEST_FAILED"},
      {"user record",
       ScriptedResponse::json(200, R"({"id":"u","tenantId":"t","version":2,"displayName":"李雷",)"
                                   R"("avatar":{"url":"x","uploadToken":"s"}})"),
       ""},
  };
  auto adapter = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the call, one answer per request, to keep answers and cases in step.
    server.enqueue(c.answer);
    const auto result = adapter.execute(ApiRequest{"user", "show", {}, {}, {}, {}}, "t");
    if (c.code.empty()) {
      // The streamed error is evaluated only when the assertion fails, so it is not read from a
      // successful result.
      ASSERT_TRUE(result.has_value()) << result.error();
      // The whole record becomes one compact JSON cell under one heading. Keys come out sorted, so
      // avatar moves from last to first. The nested uploadToken is masked, while id and tenantId
      // stay readable.
      EXPECT_EQ(*result, (cli::ApiResponse{{"响应"},
                                           {{R"({"avatar":{"uploadToken":"[已脱敏]","url":"x"},)"
                                             R"("displayName":"李雷","id":"u","tenantId":"t",)"
                                             R"("version":2})"}},
                                           "请求成功"}));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.code);
    }
  }
}

TEST_F(AdapterTest, TimeOutIsARequestFailure) {
  // Builds the transport directly to set its timeout, keeping the same cap as create. The adapter
  // then takes it over by move.
  auto transport =
      http_client_transport::HttpClientTransport::with_timeout(server.base_url(), 1, 10485760);
  ASSERT_TRUE(transport.has_value());
  auto adapter = GeneratedHttpApi::over(std::move(*transport));
  server.enqueue(ScriptedResponse::never_answer());
  const auto result = adapter.execute(ApiRequest{"workspace", "list", {}, {}, {}, {}}, "t");
  ASSERT_FALSE(result.has_value());
  // The same code as for a dropped connection, so callers cannot tell the two apart by code.
  EXPECT_EQ(result.error(), "CLI_HTTP_REQUEST_FAILED");
}

TEST(RedactJson, MasksMembersByKeyAtEveryLevel) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
  };
  // Only the key decides. Strings such as "token=abc" and "secret" stay as values, while
  // estimatedTokens is masked although it holds the number 12. A masked value is replaced whole by
  // a string, whether it was an object, an array or null. Matching follows the exact letters:
  // apiKey is masked, but api_key and x-api-key are not, and author stays although Authorization
  // is masked.
  const Case cases[] = {
      {"secret members whatever they hold",
       R"({"deviceSecret":{"a":1},"accessToken":[1],"Password":null,"userCode":"ABCD"})",
       R"({"Password":"[已脱敏]","accessToken":"[已脱敏]","deviceSecret":"[已脱敏]","userCode":"ABCD"})"},
      {"apiKey masked, api_key not", R"({"apiKey":"k","api_key":"k","x-api-key":"k"})",
       R"({"apiKey":"[已脱敏]","api_key":"k","x-api-key":"k"})"},
      {"inside arrays and objects",
       R"({"chunks":[{"estimatedTokens":12,"content":"token=abc"}],"n":[1,{"cookieJar":2}]})",
       R"({"chunks":[{"content":"token=abc","estimatedTokens":"[已脱敏]"}],"n":[1,{"cookieJar":"[已脱敏]"}]})"},
      {"other words", R"({"Authorization":"b","myCredentials":1,"author":"x"})",
       R"({"Authorization":"[已脱敏]","author":"x","myCredentials":"[已脱敏]"})"},
      {"scalars unchanged", R"(["secret",null,1.5])", R"(["secret",null,1.5])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing and dumping sorts the keys by byte value, so Password comes before accessToken in
    // the expected text. New cases must list their output keys in that order and without blanks.
    EXPECT_EQ(redact_json(nlohmann::json::parse(c.input)).dump(), c.output);
  }
}

}  // namespace
}  // namespace dravon::http
