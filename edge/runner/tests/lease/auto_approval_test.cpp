/*
 * Checks that a base64url-encoded grant is decoded, held to a strict document shape and matched
 * against one attempt. The tests start from a single well-formed JSON document, change it, encode
 * it and pass the text to json(), digest() and valid_for(). A malformed grant must fail in all
 * three, while a well-formed one can still be turned down by valid_for() over identity or time.
 */
#include "lease/auto_approval.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "lease/knowledge.hpp"

namespace dravon::auto_approval {
namespace {

using json::Json;

// Returns a fresh value on each call, so a test can edit its copy without affecting others. It has
// eleven top-level members, which is why one extra makes the "twelfth member" case.
Json document() {
  return Json::parse(R"({
    "schema": "dravon.system-operation-grant.v1",
    "tenantId": "tenant-1", "workspaceId": "ws-1", "actorId": "actor-1", "workerId": "worker-1",
    "applicationId": "app-1", "operationId": "op-1", "attemptId": "attempt-1",
    "input": {"accountId": "acc", "workflowId": "wf", "nodeId": "node", "nodeVersion": "3",
              "action": "APPROVE", "opinion": "", "idempotencyKey": "key"},
    "servers": [{"serverId": "s1", "serverName": "E10"}],
    "expiresAtEpochSeconds": 1000
  })");
}

std::string encode(std::string_view text) {
  return base64::encode(text, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
}

TEST(SystemOperationGrant, ValidGrantIsReturnedVerbatim) {
  // Spacing and member order are kept as sent, and so is the digest input.
  const std::string text = " " + document().dump(1) + "\n";
  // The leading space, one-space indent and final newline differ from a plain dump(), so a decoder
  // that parsed and wrote the JSON again would fail the next check.
  const std::string grant = encode(text);
  EXPECT_EQ(json(grant), text);
  EXPECT_EQ(digest(grant), knowledge::sha256_hex(text));
  const std::string compact = encode(document().dump());
  ASSERT_TRUE(digest(compact).has_value());
  // Both grants hold the same values, yet their digests differ because the digest covers the
  // decoded text rather than its meaning.
  EXPECT_NE(digest(compact), digest(grant));
}

TEST(SystemOperationGrant, RefusedDocuments) {
  struct Case {
    const char* name;
    std::string grant;
  };
  // Applies one edit to a new copy of the good document, so a refusal can be traced to that edit.
  auto edited = [](auto edit) {
    Json d = document();
    edit(d);
    return encode(d.dump());
  };
  const std::string valid = encode(document().dump());
  // An opinion whose encoding holds URL-safe characters, re-encoded with '+' and '/'.
  Json with_opinion = document();
  // In base64 the low six bits of a group's third byte form its last character. For '>' (0x3E)
  // that is 62, written '-' or '+', and for '?' (0x3F) 63, written '_' or '/'. Three in a row put
  // one in third place whatever the alignment.
  with_opinion["input"]["opinion"] = "ÿþ>>>???~~~";
  const std::string url_form = encode(with_opinion.dump());
  ASSERT_TRUE(json(url_form).has_value());
  const std::string standard_alphabet =
      base64::encode(with_opinion.dump(), base64::Alphabet::kStandard, base64::Padding::kForbidden);
  // If the two encodings were equal, the "standard alphabet" case would hold an acceptable grant.
  ASSERT_NE(standard_alphabet, url_form);
  const Case cases[] = {
      {"padding", encode(document().dump() + " ") + "="},
      {"standard alphabet", standard_alphabet},
      {"not base64url", valid + "*"},
      {"not json", encode("{")},
      {"byte-order mark", encode("\xEF\xBB\xBF" + document().dump())},
      {"duplicate member", encode(R"({"schema":"dravon.system-operation-grant.v1","schema":"x"})")},
      {"wrong schema", edited([](Json& d) { d["schema"] = "dravon.system-operation-grant.v2"; })},
      {"twelfth member", edited([](Json& d) { d["extra"] = 1; })},
      {"missing member", edited([](Json& d) { d.erase("actorId"); })},
      {"blank identifier", edited([](Json& d) { d["operationId"] = " \t"; })},
      {"identifier number", edited([](Json& d) { d["tenantId"] = 5; })},
      {"negative expiry", edited([](Json& d) { d["expiresAtEpochSeconds"] = -1; })},
      {"float expiry", edited([](Json& d) { d["expiresAtEpochSeconds"] = 10.5; })},
      {"input without opinion", edited([](Json& d) { d["input"].erase("opinion"); })},
      {"input extra", edited([](Json& d) { d["input"]["x"] = ""; })},
      {"lower-case action", edited([](Json& d) { d["input"]["action"] = "approve"; })},
      {"opinion number", edited([](Json& d) { d["input"]["opinion"] = 1; })},
      {"blank idempotency key", edited([](Json& d) { d["input"]["idempotencyKey"] = ""; })},
      {"no servers", edited([](Json& d) { d["servers"] = Json::array(); })},
      {"server third member", edited([](Json& d) { d["servers"][0]["x"] = "y"; })},
      {"server blank name", edited([](Json& d) { d["servers"][0]["serverName"] = " "; })},
      {"array", encode("[]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.grant), std::nullopt);
    EXPECT_EQ(digest(c.grant), std::nullopt);
    // The identifiers are those of the unedited document and time 0 is before its expiry of 1000,
    // so the edit has to cause the refusal.
    EXPECT_FALSE(valid_for(c.grant, "tenant-1", "ws-1", "attempt-1", "worker-1", 0));
  }
  // Shows that the lower-case action is refused for its spelling, not because APPROVE is the sole
  // value allowed.
  EXPECT_TRUE(json(edited([](Json& d) { d["input"]["action"] = "REJECT"; })).has_value());
}

TEST(SystemOperationGrant, ValidForTheAttemptUntilExpiry) {
  const std::string grant = encode(document().dump());
  struct Case {
    const char* name;
    const char* tenant;
    const char* workspace;
    const char* attempt;
    std::optional<std::string_view> worker;
    std::uint64_t now;
    bool expected;
  };
  // Expiry is exclusive: with a limit of 1000, time 999 passes and 1000 fails. The mismatch rows
  // use time 0 so that expiry cannot be what refuses them.
  const Case cases[] = {
      {"matches", "tenant-1", "ws-1", "attempt-1", "worker-1", 999, true},
      {"at expiry", "tenant-1", "ws-1", "attempt-1", "worker-1", 1000, false},
      {"no worker", "tenant-1", "ws-1", "attempt-1", std::nullopt, 0, false},
      {"other worker", "tenant-1", "ws-1", "attempt-1", "worker-2", 0, false},
      {"tenant case", "Tenant-1", "ws-1", "attempt-1", "worker-1", 0, false},
      {"other workspace", "tenant-1", "ws-2", "attempt-1", "worker-1", 0, false},
      {"other attempt", "tenant-1", "ws-1", "attempt-2", "worker-1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_for(grant, c.tenant, c.workspace, c.attempt, c.worker, c.now), c.expected);
  }
  // A padded identifier is not blank, so the document is well formed, but the comparison does not
  // trim it and " tenant-1" fails to match "tenant-1".
  Json padded_tenant = document();
  padded_tenant["tenantId"] = " tenant-1";
  const std::string blank_grant = encode(padded_tenant.dump());
  EXPECT_TRUE(json(blank_grant).has_value());
  EXPECT_FALSE(valid_for(blank_grant, "tenant-1", "ws-1", "attempt-1", "worker-1", 0));
}

}  // namespace
}  // namespace dravon::auto_approval
