/*
 * Checks how text bound for the control plane is shaped and how routes become request paths. The
 * text tests call the functions directly and compare whole strings, with multi-byte characters at
 * the limits, so that counting bytes instead of characters would fail. The route tests go through
 * a table: a route gives its entry, the entry and the path values give a path, and a value that
 * cannot stand as one path piece gives none. The tests share no state and can run in any order.
 */
#include "control_plane/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "control_plane/routes.hpp"

namespace dravon::control_plane {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The limit counts characters: "一二三" cut to 2 keeps six bytes, where a cut at byte 2 would leave
// part of one character.
TEST(Truncate, CutsCharactersNotBytesWithoutEllipsis) {
  EXPECT_EQ(truncate("abc", 2), "ab");
  EXPECT_EQ(truncate("一二三", 2), "一二");
  EXPECT_EQ(truncate("abc", 0), "");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("  a  ", 10), "  a  ");  // never trims
  const std::string chinese = repeat("汉", 2000);
  EXPECT_EQ(truncate(chinese, 2000), chinese);  // 6000 bytes, sent whole
}

// Only the ends are trimmed, so "edit file" matches nothing and falls back to "tool", as blank
// names and unlisted ones such as "Bash" do.
TEST(ApprovalActionKind, TrimsAndLowersAsciiBeforeLookingUp) {
  const std::pair<std::string, std::string_view> cases[] = {
      {" Apply_Patch ", "file_change"},
      {"edit", "file_change"},
      {"EDIT_FILE", "file_change"},
      {"write_file", "file_change"},
      {"file_change", "file_change"},
      {"delete_file", "file_change"},
      {"Execute", "command_execution"},
      {"run_command", "command_execution"},
      {"command_execution", "command_execution"},
      {"network", "network"},
      {"publish", "publish"},
      {"\tproduction\n", "production"},
      {"Bash", "tool"},
      {"", "tool"},
      {"   ", "tool"},
      {"edit file", "tool"},
      {"\u00c9dit", "tool"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(approval_action_kind(name), kind);
  }
}

// A prompt that is blank after trimming becomes a fixed sentence. A long one is cut to 4000
// characters, here 12000 bytes.
TEST(HumanRequestPrompt, TrimsCutsAndFillsIn) {
  EXPECT_EQ(normalize_human_request_prompt(" \n\t "), "任务需要用户补充信息后才能继续。");
  EXPECT_EQ(normalize_human_request_prompt("  请确认  "), "请确认");
  EXPECT_EQ(normalize_human_request_prompt(repeat("问", 4500)), repeat("问", 4000));
}

TEST(HumanRequestPayload, KeepsTheAgentsJsonTextOrBuildsTheOneQuestionForm) {
  const std::string form_of_q =
      R"({"questions":[{"allowCustom":true,"id":"question","multiple":false,"options":[],)"
      R"("question":"Q","required":true}],"schema":"dravon.execution.human-request.v1"})";
  // The agent's text is kept byte for byte, only trimmed.
  EXPECT_EQ(normalize_human_request_payload("  {\"b\": 1,  \"a\":[ ]}\n", "Q"),
            "{\"b\": 1,  \"a\":[ ]}");
  // The text has to be one JSON value, not necessarily an object: a bare number is kept, while "{}
  // {}" below is two values and gets the form.
  EXPECT_EQ(normalize_human_request_payload("42", "Q"), "42");
  EXPECT_EQ(normalize_human_request_payload("not json", "Q"), form_of_q);
  EXPECT_EQ(normalize_human_request_payload("   ", "Q"), form_of_q);
  EXPECT_EQ(normalize_human_request_payload("{} {}", "Q"), form_of_q);

  // 8000 characters of valid JSON are kept, 8001 are replaced.
  const std::string at_limit = "\"" + repeat("汉", 7998) + "\"";
  // The two quotes count towards the limit: 7998 + 2 = 8000 characters, which take 23996 bytes.
  EXPECT_EQ(normalize_human_request_payload(at_limit, "Q"), at_limit);
  const std::string over = "\"" + repeat("汉", 7999) + "\"";
  EXPECT_EQ(normalize_human_request_payload(over, "Q"), form_of_q);

  // The form cuts its question to a shorter limit of its own: 2500 characters come back as 1900,
  // although a prompt may have 4000.
  const auto form = json::parse(normalize_human_request_payload("", repeat("长", 2500)));
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["questions"][0]["question"], repeat("长", 1900));
}

// Only exactly "." and ".." act as steps in a path, so "..." passes. The percent sign is refused
// because "%2F" could later decode to a slash. The last string needs its explicit length of 3, or
// it would end at the NUL byte and test only "a".
TEST(PathPieces, RefuseWhatWouldChangeTheRoute) {
  EXPECT_TRUE(valid_path_piece("0f8a2c1e-8d2b-4a5e-9c3f-1b2d3e4f5a6b"));
  EXPECT_TRUE(valid_path_piece("approval:1"));
  EXPECT_TRUE(valid_path_piece("审批"));
  EXPECT_TRUE(valid_path_piece("..."));
  for (const std::string& bad :
       {std::string(), std::string("a/b"), std::string("."), std::string(".."), std::string("a?b"),
        std::string("a#b"), std::string("a%2Fb"), std::string("a b"), std::string("a\tb"),
        std::string("a\r\nb"), std::string("a\x7f"), std::string("a\u00a0b"),
        std::string("a\u3000b"), std::string("a\xff"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_path_piece(bad));
  }
}

TEST(RoutePaths, FollowTheTable) {
  // The token is the largest unsigned 64-bit number, so passing it through a signed or floating
  // type would change the digits in the path.
  const PathValues values{.tenant_id = "t1",
                          .runner_id = "r1",
                          .attempt_id = "a1",
                          .id = "x1",
                          .fencing_token = 18446744073709551615ULL};
  struct Case {
    Route route;
    std::string_view method;
    std::string_view path;
    TransportKind transport;
  };
  // kKeepAlivePut and kRenew share method and path and differ only in transport, so the transport
  // has to come from the route's entry.
  const Case cases[] = {
      {Route::kLeaseClaim, "POST", "/v1/tenants/t1/runners/r1/leases:claim", TransportKind::kClaim},
      {Route::kStart, "POST", "/v1/tenants/t1/runners/r1/leases/a1:start", TransportKind::kLease},
      {Route::kKeepAlive, "POST", "/v1/tenants/t1/runners/r1/leases/a1:keepalive",
       TransportKind::kLease},
      {Route::kKeepAlivePut, "PUT", "/v1/tenants/t1/runners/r1/leases/a1", TransportKind::kLease},
      {Route::kRenew, "PUT", "/v1/tenants/t1/runners/r1/leases/a1", TransportKind::kDefault},
      {Route::kRelease, "DELETE",
       "/v1/tenants/t1/runners/r1/leases/a1?fencingToken=18446744073709551615&maxConcurrent=1",
       TransportKind::kDefault},
      {Route::kUsage, "POST", "/v1/tenants/t1/runners/r1/usage", TransportKind::kDefault},
      {Route::kPollApproval, "GET",
       "/v1/tenants/t1/runners/r1/attempts/a1/approvals/x1?fencingToken=18446744073709551615",
       TransportKind::kDefault},
      {Route::kSuspendHuman, "POST",
       "/v1/tenants/t1/runners/r1/attempts/a1/human-requests/x1:suspend", TransportKind::kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RouteSpec& entry = route_spec(c.route);
    EXPECT_EQ(entry.method, c.method);
    EXPECT_EQ(route_path(entry, values), c.path);
    EXPECT_EQ(entry.transport, c.transport);
  }

  // The values are tenant, runner, attempt, id and token in that order. Each set spoils one piece
  // that the renew path uses; its id is empty too, but that path has no place for one.
  for (const auto& broken : {PathValues{"", "r", "a", "", 1}, PathValues{"t", "r/x", "a", "", 1},
                             PathValues{"t", "r", "a?b", "", 1}}) {
    EXPECT_EQ(route_path(route_spec(Route::kRenew), broken), std::nullopt);
  }
  // An empty approval id must not turn the poll into a different route.
  EXPECT_EQ(route_path(route_spec(Route::kPollApproval), PathValues{"t", "r", "a", "", 1}),
            std::nullopt);
  EXPECT_EQ(route_path(route_spec(Route::kPollApproval), PathValues{"t", "r", "a", "x/y", 1}),
            std::nullopt);
}

// A POST to "leases:claim" overrides the transport asked for. Another method, or the longer ending
// "leases:claims", leaves the caller's choice as it was.
TEST(RoutePaths, ClaimTransportCarriesEveryClaimPost) {
  EXPECT_EQ(transport_for(TransportKind::kDefault, "POST", "/v1/x/leases:claim"),
            TransportKind::kClaim);
  EXPECT_EQ(transport_for(TransportKind::kLease, "POST", "/v1/x/leases:claim"),
            TransportKind::kClaim);
  EXPECT_EQ(transport_for(TransportKind::kDefault, "GET", "/v1/x/leases:claim"),
            TransportKind::kDefault);
  EXPECT_EQ(transport_for(TransportKind::kLease, "POST", "/v1/x/leases:claims"),
            TransportKind::kLease);
}

}  // namespace
}  // namespace dravon::control_plane
