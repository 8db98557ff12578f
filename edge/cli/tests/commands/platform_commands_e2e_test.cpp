// The nine record pairs end to end: what reaches the platform, byte for byte, and what the
// program prints for a realistic answer, as a table and as the envelope.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.hpp"
#include "commands/platform_e2e.hpp"
#include "testing/platform_answers.hpp"

namespace dravon::http::e2e {
namespace {

namespace fx = dravon_contracts_client::fixtures;
using testing::ScriptedResponse;

constexpr char kId[] = "0190a1b2-c3d4-7e5f-ab01-00000000000a";
// The same id as kId in capitals. Given on the command line, it must come out in lower case in
// request paths, so those cases expect kId there.
constexpr char kIdUpper[] = "0190A1B2-C3D4-7E5F-AB01-00000000000A";
constexpr char kId2[] = "0190a1b2-c3d4-7e5f-ab01-00000000000b";
constexpr char kId2Upper[] = "0190A1B2-C3D4-7E5F-AB01-00000000000B";

// Also the answer to the headless login, so that case expects "mode":"device" in its output: the
// cell shows what the platform answered, not what was asked.
constexpr char kChallenge[] =
    R"({"id":"c1","mode":"device","deviceSecret":"ds-very-secret","userCode":"ABCD-EFGH",)"
    R"("expiresAt":"2026-01-01T00:10:00Z","version":1})";
constexpr char kUser[] =
    R"({"id":"0190a1b2-c3d4-7e5f-ab01-00000000000a","tenantId":"t","version":4,)"
    R"("displayName":"李雷","locale":"zh-CN","avatar":{"url":"https://a.example/x.png"}})";
constexpr char kWorkspaceAnswer[] =
    R"({"id":"w","tenantId":"t","version":2,"name":"研发","slug":"rd","workItemPrefix":"RD",)"
    R"("description":"","agentContext":"ctx"})";
constexpr char kMemberships[] =
    R"({"canCreateFirstWorkspace":false,"current":{"workspaceId":"w","version":1},)"
    R"("recent":[{"id":"m","workspaceId":"w","role":"OWNER","version":1}],"memberships":[],)"
    R"("licensedModules":["knowledge"]})";

// The single cell of a success: the answer as sorted compact JSON.
cli::ApiResponse cell(const std::string& json) {
  // One column, one row, then the closing message. For an answer without content the cases expect
  // the text null in the cell.
  return cli::ApiResponse{{"响应"}, {{json}}, "请求成功"};
}
cli::ApiResponse sorted(const std::string& answer) {
  // nlohmann::json keeps object keys sorted, so parsing and dumping gives the compact sorted text.
  // It masks nothing, so it fits just the answers whose cell holds no mask; the login and preview
  // cases build their text otherwise.
  return cell(nlohmann::json::parse(answer).dump());
}

// One command line with the request it must cause and the cell it must show. An empty optional
// does not mean the same in each field.
struct Pair {
  const char* name;
  Args args;
  Env env;
  ScriptedResponse answer;
  std::string request_line;
  // Empty means the header must be absent, which is how the login case proves that DRAVON_TOKEN is
  // not sent.
  std::optional<std::string> authorization;
  // One further header to compare; empty means nothing is compared, not that a header is absent.
  std::optional<std::pair<std::string, std::string>> header;
  // Empty means a request with no body bytes and no Content-Type header.
  std::optional<std::string> body;
  cli::ApiResponse shown;
};

// Each pair is run as a table and again with --output json, with an answer queued for each run,
// and both runs must send the same request.
TEST_F(PlatformE2e, RecordPairsSendExactRequestsAndShowTheMaskedAnswer) {
  const Env no_token = {std::string("DRAVON_TENANT=") + kTenant};
  const std::string bearer = std::string("Bearer ") + kToken;
  // The environment gives the tenant in capitals (kTenant), so this path also requires it to be
  // put into lower case.
  const std::string knowledge_path = std::string("/v1/tenants/") + kTenantLower + "/workspaces/" +
                                     kId + "/digital-employees/" + kId2 + "/";
  std::string preview_shown = nlohmann::json::parse(fx::kChunkPreview).dump();
  // Searching on from at + 1 steps past the key just handled, whose text is still there after the
  // replacement; starting again from at would find it for ever.
  for (std::size_t at = preview_shown.find("\"estimatedTokens\":"); at != std::string::npos;
       at = preview_shown.find("\"estimatedTokens\":", at + 1)) {
    // 18 is the length of the searched text: 15 letters, two quotes and the colon.
    const std::size_t value = at + 18;
    // The value runs to the next comma or closing brace, which holds for a plain number:
    // "estimatedTokens":12, becomes "estimatedTokens":"[已脱敏]", with the comma kept.
    preview_shown.replace(value, preview_shown.find_first_of(",}", value) - value, "\"[已脱敏]\"");
  }
  const std::string retrieval = fx::retrieval_result(fx::kFilterFull, fx::kItemFull);

  // Inputs are normalised before they are sent, but not all alike. --body, --query and
  // --display-name lose surrounding white space, for the body U+3000 too. --top-k +7 becomes the
  // number 7 and --version=-0 becomes 0. Ids in paths, fileId and targetId are put into lower
  // case, while source_ids are trimmed and keep their case. The comment with mentions names one
  // agent twice, in capitals and in lower case: its text keeps both spellings, but mentions has a
  // single entry.
  const Pair pairs[] = {
      {"login sends no credential even when one is set",
       {"auth", "login", "--mode", "device"},
       signed_in(),
       ScriptedResponse::json(201, kChallenge),
       "POST /v1/cli/authorizations HTTP/1.1",
       std::nullopt,
       std::nullopt,
       R"({"mode":"device"})",
       cell(R"({"deviceSecret":"[已脱敏]","expiresAt":"2026-01-01T00:10:00Z","id":"c1",)"
            R"("mode":"device","userCode":"ABCD-EFGH","version":1})")},
      {"login headless without a credential",
       {"auth", "login", "--mode", "headless"},
       {},
       ScriptedResponse::json(201, kChallenge),
       "POST /v1/cli/authorizations HTTP/1.1",
       std::nullopt,
       std::nullopt,
       R"({"mode":"headless"})",
       cell(R"({"deviceSecret":"[已脱敏]","expiresAt":"2026-01-01T00:10:00Z","id":"c1",)"
            R"("mode":"device","userCode":"ABCD-EFGH","version":1})")},
      {"logout",
       {"auth", "logout", "Sess-1", "-y"},
       signed_in(),
       ScriptedResponse::no_content(),
       "POST /v1/auth/logout HTTP/1.1",
       bearer,
       std::nullopt,
       R"({"sessionId":"Sess-1"})",
       cell("null")},
      {"user by id",
       {"user", "show", kIdUpper},
       signed_in(),
       ScriptedResponse::json(200, kUser),
       std::string("GET /v1/users/") + kId + " HTTP/1.1",
       bearer,
       std::nullopt,
       std::nullopt,
       sorted(kUser)},
      {"own profile",
       {"user", "show"},
       signed_in(),
       ScriptedResponse::json(200, kUser),
       "GET /v1/profile HTTP/1.1",
       bearer,
       std::nullopt,
       std::nullopt,
       sorted(kUser)},
      {"workspaces",
       {"workspace", "list"},
       signed_in(),
       ScriptedResponse::json(200, kMemberships),
       "GET /v1/workspaces HTTP/1.1",
       bearer,
       std::nullopt,
       std::nullopt,
       sorted(kMemberships)},
      {"one workspace",
       {"workspace", "show", kIdUpper},
       signed_in(),
       ScriptedResponse::json(200, kWorkspaceAnswer),
       std::string("GET /v1/workspaces/") + kId + " HTTP/1.1",
       bearer,
       std::nullopt,
       std::nullopt,
       sorted(kWorkspaceAnswer)},
      {"comment with mentions",
       {"comment", "create", kIdUpper, "--body",
        std::string("  hi [@A](mention://Agent/") + kId2Upper + ") [@A](mention://agent/" + kId2 +
            ")  "},
       signed_in(),
       ScriptedResponse::json(201, fx::kCommentFull),
       std::string("POST /v1/work-items/") + kId + "/comments HTTP/1.1",
       bearer,
       std::pair<std::string, std::string>{"Content-Type", "application/json"},
       std::string(R"({"blocks":[{"kind":"PARAGRAPH","text":"hi [@A](mention://Agent/)") +
           kId2Upper + ") [@A](mention://agent/" + kId2 +
           R"x()"}],"mentions":[{"type":"AGENT","targetId":")x" + kId2 + R"("}]})",
       sorted(fx::kCommentFull)},
      {"comment without mentions",
       {"comment", "create", kId, "--body", "\u3000plain\n"},
       signed_in(),
       ScriptedResponse::json(201, fx::kCommentMinimal),
       std::string("POST /v1/work-items/") + kId + "/comments HTTP/1.1",
       bearer,
       std::nullopt,
       R"({"blocks":[{"kind":"PARAGRAPH","text":"plain"}],"mentions":[]})",
       sorted(fx::kCommentMinimal)},
      {"comment delete at version -0",
       {"comment", "delete", kIdUpper, "--version=-0", "-y"},
       signed_in(),
       ScriptedResponse::no_content(),
       std::string("DELETE /v1/comments/") + kId + " HTTP/1.1",
       bearer,
       std::pair<std::string, std::string>{"If-Match-Version", "0"},
       std::nullopt,
       cell("null")},
      {"knowledge test with defaults",
       {"knowledge", "test", kIdUpper, kId2, "--query", " q "},
       signed_in(),
       ScriptedResponse::json(200, retrieval),
       "POST " + knowledge_path + "knowledge-retrieval-tests HTTP/1.1",
       bearer,
       std::nullopt,
       R"({"query":"q","top_k":5,"web_build_sha":"cli","mode":"HYBRID"})",
       sorted(retrieval)},
      {"knowledge test with every option",
       {"knowledge", "test", kId, kId2, "--query", "q", "--top-k", "+7", "--mode", "KEYWORD",
        "--source-ids", std::string(" ") + kIdUpper + " , " + kId, "--minimum-score", "0.5"},
       signed_in(),
       ScriptedResponse::json(200, retrieval),
       "POST " + knowledge_path + "knowledge-retrieval-tests HTTP/1.1",
       bearer,
       std::nullopt,
       std::string(R"({"query":"q","top_k":7,"web_build_sha":"cli","source_ids":[")") + kIdUpper +
           R"(",")" + kId + R"("],"minimum_score":0.5,"mode":"KEYWORD"})",
       sorted(retrieval)},
      {"knowledge preview masks token counts",
       {"knowledge", "preview", kId, kId2, kIdUpper, "--display-name", "  手册.md  "},
       signed_in(),
       ScriptedResponse::json(200, fx::kChunkPreview),
       "POST " + knowledge_path + "knowledge-sources/preview HTTP/1.1",
       bearer,
       std::nullopt,
       std::string(R"({"fileId":")") + kId + R"(","displayName":"手册.md"})",
       cell(preview_shown)},
  };

  for (const Pair& pair : pairs) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(pair.name) + (json ? " (envelope)" : " (table)"));
      // The server's list keeps growing through the loop, so requests are counted against its size
      // before this run.
      const std::size_t before = server_.requests().size();
      server_.enqueue(pair.answer);
      Args args = pair.args;
      if (json) args.insert(args.end(), {"--output", "json"});
      const auto r = run(args, pair.env);
      EXPECT_EQ(r.stderr_text, "");
      EXPECT_EQ(r.exit_code, 0);
      // The expected text comes from render_response, so this line compares the cell's content and
      // leaves the layout of table and envelope to that function.
      EXPECT_EQ(r.stdout_text, shown(pair.shown, json));

      const auto requests = server_.requests();
      // Stops the test on a mismatch, because back() needs an element and an answer left unused
      // could go to the next pair.
      ASSERT_EQ(requests.size(), before + 1) << "exactly one request";
      const auto& sent = requests.back();
      EXPECT_EQ(sent.request_line, pair.request_line);
      EXPECT_EQ(sent.header("Authorization"), pair.authorization);
      if (pair.header) {
        EXPECT_EQ(sent.header(pair.header->first), pair.header->second);
      }
      EXPECT_EQ(sent.body, pair.body.value_or(""));
      // Ties the header to the body: a POST with JSON must have it, a GET or a DELETE without a
      // body must not.
      EXPECT_EQ(sent.header("Content-Type").has_value(), pair.body.has_value());
    }
  }
}

// Failures before sending and failures of the answer end the same way: nothing on stdout, one line
// on stderr and an exit code that follows from the error code.
TEST_F(PlatformE2e, FailuresCarryTheirCodeAndExitCode) {
  struct Case {
    const char* name;
    Args args;
    Env env;
    // Empty means the program must give up before it sends anything; the loop then expects no new
    // request.
    std::optional<ScriptedResponse> answer;
    std::string stderr_text;
    int exit;
  };
  // Left open after "code": so that a case can append the code and the closing brace.
  const std::string problem =
      R"({"type":"t","title":"t","status":409,"retryable":false,"traceId":"x","code":)";
  // A missing tenant is reported by the pipeline with its own advice, while a tenant of t1 gets
  // the same code with the general text of adapter_error.
  const std::string pipeline_tenant =
      "错误 [CLI_TENANT_REQUIRED] 请使用 --tenant 或 profile 显式选择租户\n";
  // Codes that contain VERSION exit 5 here, even one that ends in REQUIRED, and FORBIDDEN exits 4.
  // Answers that cannot be read as the expected record or problem become CLI_REMOTE_FAILURE with
  // exit 1; among them are 0xff, which never occurs in UTF-8, and 0xc3, which starts a two-byte
  // character that the closing quote does not complete. The oversized answer has 10485761 bytes,
  // 10 MiB and one more, and is chunked, so no Content-Length announces its size.
  const Case cases[] = {
      {"pairs outside the table",
       {"comment", "list", kId},
       signed_in(),
       {},
       adapter_error("CLI_OPERATION_UNAVAILABLE"),
       6},
      {"auth status",
       {"auth", "status"},
       signed_in(),
       {},
       adapter_error("CLI_OPERATION_UNAVAILABLE"),
       6},
      {"workspace create",
       {"workspace", "create", "--idempotency-key", "k1"},
       signed_in(),
       {},
       adapter_error("CLI_OPERATION_UNAVAILABLE"),
       6},
      {"the pipeline asks for the tenant first",
       {"comment", "create", kId, "--body", "hi"},
       {std::string("DRAVON_TOKEN=") + kToken},
       {},
       pipeline_tenant,
       2},
      {"then for the credential",
       {"knowledge", "test", kId, kId2, "--query", "q"},
       {std::string("DRAVON_TENANT=") + kTenant},
       {},
       "错误 [CLI_AUTH_REQUIRED] 请先登录\n",
       3},
      {"a tenant that is no identifier",
       {"knowledge", "test", kId, kId2, "--query", "q"},
       {std::string("DRAVON_TOKEN=") + kToken, "DRAVON_TENANT=t1"},
       {},
       adapter_error("CLI_TENANT_REQUIRED"),
       2},
      {"version required exits 5",
       {"comment", "delete", kId, "-y"},
       signed_in(),
       {},
       adapter_error("CLI_COMMENT_VERSION_REQUIRED"),
       5},
      {"version invalid exits 5",
       {"comment", "delete", kId, "--version", "1.0", "-y"},
       signed_in(),
       {},
       adapter_error("CLI_COMMENT_VERSION_INVALID"),
       5},
      {"mention invalid",
       {"comment", "create", kId, "--body", "[@x](mention://team/1)"},
       signed_in(),
       {},
       adapter_error("CLI_COMMENT_MENTION_INVALID"),
       2},
      {"problem code passes, VERSION exits 5",
       {"comment", "create", kId, "--body", "hi"},
       signed_in(),
       ScriptedResponse::json(409, problem + R"("COMMENT_VERSION_STALE"})"),
       adapter_error("COMMENT_VERSION_STALE"),
       5},
      {"problem code FORBIDDEN exits 4",
       {"user", "show"},
       signed_in(),
       ScriptedResponse::json(403, problem + R"("WORKSPACE_FORBIDDEN"})"),
       adapter_error("WORKSPACE_FORBIDDEN"),
       4},
      {"problem without a code",
       {"workspace", "list"},
       signed_in(),
       ScriptedResponse::json(500, R"({"type":"t","title":"t"})"),
       adapter_error("CLI_REMOTE_FAILURE"),
       1},
      {"4xx that is no problem",
       {"workspace", "list"},
       signed_in(),
       ScriptedResponse::text(401, "Unauthorized"),
       adapter_error("CLI_REMOTE_FAILURE"),
       1},
      {"2xx that is not the record",
       {"workspace", "show", kId},
       signed_in(),
       ScriptedResponse::json(200, R"([1,2])"),
       adapter_error("CLI_REMOTE_FAILURE"),
       1},
      {"2xx that is not UTF-8",
       {"workspace", "show", kId},
       signed_in(),
       ScriptedResponse::json(200, "{\"name\":\"\xff\"}"),
       adapter_error("CLI_REMOTE_FAILURE"),
       1},
      {"problem that is not UTF-8",
       {"workspace", "list"},
       signed_in(),
       ScriptedResponse::json(409, problem + "\"WORKSPACE_CONFLICT\xc3\"}"),
       adapter_error("CLI_REMOTE_FAILURE"),
       1},
      {"oversized answer",
       {"workspace", "list"},
       signed_in(),
       ScriptedResponse::filled(200, 10485761, ScriptedResponse::Framing::Chunked),
       adapter_error("CLI_HTTP_REQUEST_FAILED"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    if (c.answer) server_.enqueue(*c.answer);
    const auto r = run(c.args, c.env);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_EQ(r.exit_code, c.exit);
    // Also catches a command that fails locally but had already called the platform.
    EXPECT_EQ(server_.requests().size(), before + (c.answer ? 1 : 0));
  }
}

}  // namespace
}  // namespace dravon::http::e2e
