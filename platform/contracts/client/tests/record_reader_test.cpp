/*
 * Pins down how JSON text is turned into typed records: which inputs are refused, with what
 * wording and at which line and column, and which unusual inputs are accepted. A table pairs each
 * text with a reader for one record type and the full error description. The remaining tests check
 * values that were read, sometimes by writing the record back. The descriptions are compared
 * character for character, so a change of wording or of the point where an error is noticed shows
 * up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "contracts/generated/auth_records.hpp"
#include "contracts/generated/dravon_problem.hpp"
#include "contracts/generated/runner_device_records.hpp"
#include "contracts/generated/user_workspace_records.hpp"
#include "contracts/record_codec.hpp"

namespace dravon_contracts_client {
namespace {

// Gives one signature for every record type, so that the table can hold plain function pointers. A
// successful read becomes "(read)", which keeps an unexpected success visible in the comparison.
template <class R>
std::string read_error_description(std::string_view text) {
  auto read = deserialize<R>(text);
  if (read) return "(read)";
  return read.error().description();
}

TEST(RecordReader, RefusalsCarryTheirTextAndPosition) {
  struct Case {
    const char* name;
    // An instantiation of the helper above, which fixes the record type for the case.
    std::string (*read)(std::string_view);
    std::string text;
    std::string error;
  };
  // The object is one level and the 126 arrays make 127, which is still accepted. The failure is
  // then the missing status at the last character: 5 + 126 + 126 + 1 = 258.
  const std::string deep_127 = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  // One array more makes 128 levels. Reading stops at the bracket that goes too deep, at column 5
  // + 127 = 132, before the missing field can be noticed.
  const std::string deep_128 = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // Columns count bytes of the raw text from 1. A missing field is reported at the closing brace,
  // a duplicate after the repeated key and any space behind it, and a wrong scalar at its last
  // character. 9223372036854775808 still fits an unsigned 64-bit integer and is called an integer
  // out of range; -9223372036854775809 fits neither integer type and is reported as floating
  // point. Records may also come as arrays in declared order, with the exact number of elements.
  // Values of unknown keys are skipped but must still be valid JSON.
  const Case cases[] = {
      {"empty body", read_error_description<CliPollResponse>, "",
       "EOF while parsing a value at line 1 column 0"},
      {"missing required", read_error_description<CliPollResponse>, R"({"x":1234})",
       "missing field `status` at line 1 column 10"},
      {"key differing in case", read_error_description<CliPollResponse>, R"({"Status":"A"})",
       "missing field `status` at line 1 column 14"},
      {"first missing in declared order", read_error_description<AuthSession>,
       R"({"version":1,"refreshToken":"r"})", "missing field `sessionId` at line 1 column 32"},
      {"duplicate", read_error_description<CliPollResponse>, R"({"status":"a","status":"a"})",
       "duplicate field `status` at line 1 column 22"},
      {"duplicate after null", read_error_description<CliPollResponse>,
       R"({"status":"a","session":null,"session" :null})",
       "duplicate field `session` at line 1 column 39"},
      {"integer as text", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":"3"})",
       "invalid type: string \"3\", expected i64 at line 1 column 32"},
      {"integer as float", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 32"},
      {"integer as exponent", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":3e2})",
       "invalid type: floating point `300.0`, expected i64 at line 1 column 32"},
      {"integer above range", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {"integer below range", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 49"},
      {"required text null", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":null,"version":1})",
       "invalid type: null, expected a string at line 1 column 19"},
      {"text as number", read_error_description<WorkspaceSelection>, "{\n  \"workspaceId\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 18"},
      {"boolean as text", read_error_description<WorkspaceMemberships>,
       R"({"canCreateFirstWorkspace":"true","recent":[],"memberships":[]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 33"},
      {"list null", read_error_description<WorkspaceMemberships>,
       R"({"recent":null,"memberships":[]})",
       "invalid type: null, expected a sequence at line 1 column 14"},
      {"list element of wrong kind", read_error_description<WorkspaceMemberships>,
       R"({"recent":[],"memberships":[],"licensedModules":["a",7]})",
       "invalid type: integer `7`, expected a string at line 1 column 54"},
      {"record as text", read_error_description<CliPollResponse>, R"("x")",
       "invalid type: string \"x\", expected struct CliPollResponse at line 1 column 3"},
      {"nested record as text", read_error_description<CliPollResponse>,
       R"({"status":"a","session":"s"})",
       "invalid type: string \"s\", expected struct AuthSession at line 1 column 27"},
      {"nested record as map position", read_error_description<WorkspaceMemberships>,
       R"({"recent":[{}]})", "missing field `id` at line 1 column 13"},
      {"array form", read_error_description<CliPollResponse>, "[\"a\", null] ", "(read)"},
      {"array too short", read_error_description<CliPollResponse>, R"(["x"])",
       "invalid length 1, expected struct CliPollResponse with 2 elements at line 1 column 5"},
      {"array too long", read_error_description<CliPollResponse>, R"(["x",null,1])",
       "trailing characters at line 1 column 11"},
      {"array empty", read_error_description<RunnerRegistrationResult>, " [ ] ",
       "invalid length 0, expected struct RunnerRegistrationResult with 3 elements at line 1 "
       "column 4"},
      {"trailing value", read_error_description<CliPollResponse>, R"({"status":"a"} x)",
       "trailing characters at line 1 column 16"},
      {"second document", read_error_description<CliPollResponse>,
       R"({"status":"a"}{"status":"b"})", "trailing characters at line 1 column 15"},
      {"127 levels", read_error_description<CliPollResponse>, deep_127,
       "missing field `status` at line 1 column 258"},
      {"128 levels", read_error_description<CliPollResponse>, deep_128,
       "recursion limit exceeded at line 1 column 132"},
      {"unknown value malformed", read_error_description<CliPollResponse>,
       R"({"status":"a","x":[1,}])", "expected value at line 1 column 22"},
      {"not json", read_error_description<DravonProblem>, "<html>",
       "expected value at line 1 column 1"},
      {"truncated", read_error_description<CliPollResponse>, R"({"status":"a)",
       "EOF while parsing a string at line 1 column 12"},
      {"problem without traceId", read_error_description<DravonProblem>,
       R"({"type":"t","title":"T","status":404,"code":"NOT_FOUND","retryable":false})",
       "missing field `traceId` at line 1 column 74"},
      {"control character in text", read_error_description<CliPollResponse>,
       "{\"status\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"escaped text in message", read_error_description<WorkspaceSelection>,
       R"({"workspaceId":"w","version":"a\"\n\u00e9\u0301"})",
       "invalid type: string \"a\\\"\\né\\u{301}\", expected i64 at line 1 column 48"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the expectation below is shared by the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// Shows what the reader tolerates: null for an optional member, a negative version, space around
// the document, and an unknown key that even occurs twice. The duplicate check therefore concerns
// known members.
TEST(RecordReader, OptionalNullIsAbsentAndUnknownKeysAreSkipped) {
  auto challenge = deserialize<CliAuthorizationChallenge>(
      R"( {"id":"a","mode":"device","deviceSecret":"s","userCode":null,"expiresAt":"e",)"
      R"("version":-1,"extra":{"deep":[1,{"x":null}]},"extra":2} )"
      "\n");
  // The text after << is evaluated only on failure, so error() is not called on a successful read.
  ASSERT_TRUE(challenge) << challenge.error().description();
  EXPECT_FALSE(challenge->userCode.has_value());
  EXPECT_EQ(challenge->version, -1);
  // The null userCode and the unknown keys are gone after writing back, and the dump lists the
  // keys in sorted order rather than in the order of the input.
  EXPECT_EQ(serialize(*challenge).dump(),
            R"({"deviceSecret":"s","expiresAt":"e","id":"a","mode":"device","version":-1})");
}

// Both ends of the signed 64-bit range must read exactly. One step further in either direction is
// refused in the table above.
TEST(RecordReader, IntegerRangeEdges) {
  auto max =
      deserialize<WorkspaceSelection>(R"({"workspaceId":"w","version":9223372036854775807})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->version, INT64_MAX);
  auto min =
      deserialize<WorkspaceSelection>(R"({"workspaceId":"w","version":-9223372036854775808})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->version, INT64_MIN);
}

TEST(RecordReader, GenericValuesKeepLastRepeatedKeyAndSortKeys) {
  // The avatar has no fixed shape and is kept as a generic value. Unlike a record, it allows a
  // repeated key and keeps the last one, so k ends as 2.
  auto user = deserialize<User>(
      R"({"id":"u","tenantId":"t","version":1,"displayName":"D",)"
      R"("avatar":{"b":1,"a":{"k":1,"k":2},"c":[1.5,-2,18446744073709551615,"\u00e9"]}})");
  ASSERT_TRUE(user) << user.error().description();
  ASSERT_TRUE(user->avatar);
  EXPECT_EQ(user->avatar->dump(), R"({"a":{"k":2},"b":1,"c":[1.5,-2,18446744073709551615,"é"]})");
}

TEST(RecordReader, AFailureInsideAListFailsTheWholeAnswer) {
  // The enabled profiles mix text, an object and a number without failing, as they are generic
  // values. The second skill request lacks protocolFamily, and its closing brace is character 181.
  const std::string ack =
      R"({"acceptedAt":"t","credentialGeneration":1,"enabledProfiles":["p",{"k":1},3],)"
      R"("localSkillRequests":[{"id":"1","kind":"LIST","protocolFamily":"CLAUDE_CODE"},)"
      R"({"id":"2","kind":"IMPORT"}]})";
  auto read = deserialize<RunnerHeartbeatAck>(ack);
  // One bad element refuses the whole answer; the valid first request is not returned on its own.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().description(), "missing field `protocolFamily` at line 1 column 181");
}

}  // namespace
}  // namespace dravon_contracts_client
