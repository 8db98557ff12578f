/*
 * Checks the wire form, canonical signing text and HMAC verification of signed attempt manifests,
 * along with the trace-context, identifier, key-length and digest rules beneath them. Most
 * manifest cases start from one valid set of version 3 lines, change or drop single lines, sign
 * the result, turn it into wire text and hand it to the parser. Parsing judges form only and does
 * not compare the signature with the text; verification then rebuilds the signed text and weighs
 * it against a key, an execution binding and a clock. A refusal test must therefore know which of
 * the two stages it aims at, and the helpers keep them apart. The helpers take lines by value, so
 * a base list can be reused for many variants.
 */
#include "lease/attempt_manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"

namespace dravon::lease {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// 32 bytes is the shortest key the verifier accepts; the Limits test shows 31 being refused.
const std::string kKey(32, 'k');
const std::string kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
// Lies between freeze_issued_at (900) and freeze_expires_at (2000) of the base lines, so the
// unchanged manifest carries a current freeze.
constexpr std::uint64_t kNow = 1000;

// The lines of a version 3 manifest in signing order, values already in canonical form.
Lines v3_lines() {
  // The values depend on each other and on verifier(): tenant, run and attempt equal its default
  // binding, freeze_tenant_id equals tenant_id, and the capabilities ascend. Changing one of them
  // alone makes the baseline fail to parse or verify, and with it the tests built on it. The empty
  // freeze_incident is deliberate: it parses to no incident.
  return {{"version", "3"},
          {"tenant_id", "tenant-1"},
          {"run_id", "run-1"},
          {"attempt_id", "attempt-1"},
          {"fencing_token", "42"},
          {"deadline_at_epoch_seconds", "5000"},
          {"policy_version", "7"},
          {"granted_capabilities", "fs.read,net:egress,shell_exec"},
          {"repository", "git@example.test:team/app.git"},
          {"relative_path", "src/app"},
          {"network_hosts", "a.example,b.example"},
          {"traceparent", kTraceparent},
          {"tracestate", "vendor=abc"},
          {"freeze_tenant_id", "tenant-1"},
          {"freeze_workspace_id", "ws-1"},
          {"freeze_version", "3"},
          {"freeze_frozen", "false"},
          {"freeze_incident", ""},
          {"freeze_issued_at", "900"},
          {"freeze_expires_at", "2000"},
          {"freeze_signature", "freeze-sig"},
          {"development_input_digest", std::string(64, 'd')}};
}

// Keys that are not in the list are ignored, and the remaining lines keep their order, so the
// result can still be signed as canonical text.
Lines without(Lines lines, std::initializer_list<std::string_view> keys) {
  std::erase_if(lines, [&](const auto& l) {
    return std::find(keys.begin(), keys.end(), l.first) != keys.end();
  });
  return lines;
}

// Replaces the value where the line stands, which keeps its place in the signing order. Only the
// first line with the key changes, so this cannot make a duplicate; ParseRefusals adds duplicates
// as raw text instead.
Lines with(Lines lines, const std::string& key, const std::string& value) {
  for (auto& l : lines) {
    if (l.first == key) {
      l.second = value;
      return lines;
    }
  }
  // A new key goes to the end. For auto_approval_grant, absent from the base lines, that is also
  // its signing position: ParsesEveryMember appends it this way and expects the signature to
  // verify.
  lines.emplace_back(key, value);
  return lines;
}

std::string join_lines(const Lines& lines) {
  std::string text;
  for (const auto& [key, value] : lines) {
    // The line feed goes before each line but the first, so there is none at the end: {a,1},{b,}
    // gives "a=1", a line feed, then "b=". A final one would change the HMAC.
    if (!text.empty()) text += '\n';
    text += key + "=" + value;
  }
  return text;
}

// The issuer's side: HMAC-SHA256 over the canonical lines joined by line feeds, no final one.
std::string sign(const Lines& canonical, const std::string& key = kKey) {
  // Signs the lines exactly as given, without sorting or normalising. Given a value such as "+42",
  // it yields a signature that the verifier's rebuilt text, with "42", does not match.
  return digest::hmac_sha256_hex(key, join_lines(canonical));
}

// The wire text: the lines in any order, then the signature line.
std::string wire(const Lines& lines, const std::string& signature_hex) {
  // The signature is pasted in unchecked, so callers can pass one that is too short, too long or
  // in upper case.
  return join_lines(lines) + "\n--signature=" + signature_hex + "\n";
}

// Suits lines that are already canonical; for lines in another order or spelling, sign the
// canonical list and call wire() with that signature.
std::string signed_wire(const Lines& lines) { return wire(lines, sign(lines)); }

// Run and attempt stay fixed; only key, clock and tenant vary. Both results are unwrapped at once,
// so a key under 32 bytes or a malformed tenant fails here instead of counting as a refused
// verification.
HmacAttemptManifestVerifier verifier(const std::string& key = kKey, std::uint64_t now = kNow,
                                     const char* tenant = "tenant-1") {
  return HmacAttemptManifestVerifier::create(
             key, ExecutionBinding::create(tenant, "run-1", "attempt-1").value(), now)
      .value();
}

// Expects the parse to succeed whatever the caller expects of the verification. Without that, a
// false result could come from a text that never reached verify(), and a refusal case would pass
// for the wrong reason.
bool parses_and_verifies(const std::string& text, const HmacAttemptManifestVerifier& v) {
  auto manifest = SignedAttemptManifest::parse_wire(text);
  EXPECT_TRUE(manifest.has_value()) << text;
  return manifest && v.verify(*manifest);
}

// A valid grant whose document starts with `lead`.
std::string grant_text(const std::string& lead = "") {
  // The result is unpadded URL-safe base64, so it holds no line feed or "=" to disturb the
  // manifest line. A `lead` makes the decoded document start with something other than its opening
  // brace; ParseRefusals uses this for a byte-order mark.
  return base64::encode(
      lead +
          R"({"schema":"dravon.system-operation-grant.v1","tenantId":"t","workspaceId":"w",)"
          R"("actorId":"a","workerId":"k","applicationId":"p","operationId":"o","attemptId":"x",)"
          R"("input":{"accountId":"1","workflowId":"2","nodeId":"3","nodeVersion":"4",)"
          R"("action":"APPROVE","opinion":"","idempotencyKey":"5"},)"
          R"("servers":[{"serverId":"s","serverName":"n"}],"expiresAtEpochSeconds":9})",
      base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
}

TEST(SignedAttemptManifest, ParsesEveryMember) {
  const std::string grant = grant_text();
  // The incident is filled in because an empty one would parse to no value and leave that member
  // untested.
  auto parsed = SignedAttemptManifest::parse_wire(signed_wire(
      with(with(v3_lines(), "freeze_incident", "INC-1"), "auto_approval_grant", grant)));
  ASSERT_TRUE(parsed.has_value());
  const SignedAttemptManifest& m = *parsed;
  EXPECT_EQ(m.tenant_id, "tenant-1");
  EXPECT_EQ(m.run_id, "run-1");
  EXPECT_EQ(m.attempt_id, "attempt-1");
  EXPECT_EQ(m.fencing_token, 42u);
  EXPECT_EQ(m.deadline_at_epoch_seconds, 5000u);
  EXPECT_EQ(m.policy_version, 7u);
  EXPECT_EQ(m.granted_capabilities,
            (std::vector<std::string>{"fs.read", "net:egress", "shell_exec"}));
  EXPECT_EQ(m.repository, "git@example.test:team/app.git");
  EXPECT_EQ(m.relative_path, std::filesystem::path("src/app"));
  EXPECT_EQ(m.network_hosts, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(m.traceparent, kTraceparent);
  EXPECT_EQ(m.tracestate, "vendor=abc");
  ASSERT_TRUE(m.freeze.has_value());
  EXPECT_EQ(m.freeze->tenant_id, "tenant-1");
  EXPECT_EQ(m.freeze->workspace_id, "ws-1");
  EXPECT_EQ(m.freeze->version, 3u);
  EXPECT_FALSE(m.freeze->frozen);
  EXPECT_EQ(m.freeze->incident, "INC-1");
  EXPECT_EQ(m.freeze->issued_at, 900u);
  EXPECT_EQ(m.freeze->expires_at, 2000u);
  EXPECT_EQ(m.freeze->signature, "freeze-sig");
  EXPECT_EQ(m.development_input_digest, std::string(64, 'd'));
  EXPECT_EQ(m.auto_approval_grant, grant);
  // The 64 hex digits on the wire are held as 32 raw bytes.
  EXPECT_EQ(m.signature.size(), 32u);
  EXPECT_TRUE(verifier().verify(m));
}

TEST(SignedAttemptManifest, EveryVersionSignsAndVerifies) {
  // This list still says version 3; the loop below sets it to 2, and v1 sets its own number.
  const Lines v2 =
      without(v3_lines(), {"policy_version", "granted_capabilities", "development_input_digest"});
  // Version 1 also lacks the deadline, leaving 18 of the 22 base lines, against 19 for version 2.
  const Lines v1 = without(with(v2, "version", "1"), {"deadline_at_epoch_seconds"});
  const auto v = verifier();
  for (const Lines& lines : {v3_lines(), with(v2, "version", "2"), v1}) {
    SCOPED_TRACE(lines[0].second);
    EXPECT_TRUE(parses_and_verifies(signed_wire(lines), v));
  }
  auto v1_parsed = SignedAttemptManifest::parse_wire(signed_wire(v1));
  EXPECT_EQ(v1_parsed->deadline_at_epoch_seconds, std::nullopt);
  EXPECT_TRUE(v1_parsed->granted_capabilities.empty());
}

TEST(SignedAttemptManifest, SignedTextIsRebuiltCanonically) {
  // Canonical hosts are sorted by bytes with duplicates and empty entries kept, hence the leading
  // comma: the empty host sorts first.
  const Lines canonical =
      with(with(v3_lines(), "tracestate", ""), "network_hosts", ",a.example,a.example,b.example,c");
  const std::string signature = sign(canonical);
  // The same manifest as another issuer might write it: lines reversed, a plus sign and
  // leading zeros, hosts out of order.
  Lines sent = with(with(canonical, "fencing_token", "+42"), "freeze_version", "003");
  // Splits into c, b.example, an empty host and a.example twice; sorted and joined again, that is
  // the host line of `canonical`.
  sent = with(sent, "network_hosts", "c,b.example,,a.example,a.example");
  // The version line now comes last among the fields, so the parser cannot count on knowing the
  // version before it reads the others.
  std::reverse(sent.begin(), sent.end());
  auto parsed = SignedAttemptManifest::parse_wire(wire(sent, signature));
  ASSERT_TRUE(parsed.has_value());
  // The parsed list keeps the order in which it was sent; sorting belongs to signed_text() alone.
  EXPECT_EQ(parsed->network_hosts,
            (std::vector<std::string>{"c", "b.example", "", "a.example", "a.example"}));
  EXPECT_EQ(parsed->tracestate, std::nullopt);
  // Rebuilt from the parsed values: "+42" becomes 42, "003" becomes 3, and the missing tracestate
  // is written as an empty line again. Dropping that line or keeping the sent spelling would break
  // the signature.
  EXPECT_EQ(parsed->signed_text(), join_lines(canonical));
  EXPECT_TRUE(verifier().verify(*parsed));

  // Upper-case signature digits are the same signature.
  std::string upper = signature;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(parses_and_verifies(wire(canonical, upper), verifier()));
}

TEST(SignedAttemptManifest, VerificationRefusals) {
  const Lines lines = v3_lines();
  const std::string good = signed_wire(lines);
  std::string edited = good;
  // Turns "team/app" into "Team/app" under the old signature. The length and form stay valid, so
  // the text still parses and only the HMAC can refuse it.
  edited[edited.find("team/app")] = 'T';

  // `key`, `now` and `tenant` configure the verifier, not the signer. Texts are signed with kKey
  // except in the 100-byte case, so giving another key here is what makes "wrong key" a mismatch.
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::uint64_t now;
    const char* tenant;
    bool expected;
  };
  // With the clock at 1000, a freeze may be issued up to 30 seconds ahead (1030 passes, 1031 does
  // not) and must expire strictly later than now (1000 fails, 1001 passes). "clock at the top"
  // guards the sum: 18446744073709551614 + 30 wraps to 28 in 64 bits, and a plain comparison with
  // that would refuse a valid freeze. A manifest without any freeze line parses but is not
  // verified. Signatures of 62 and 66 digits are well-formed hex, so their length is refused at
  // verification, not by the parser.
  const Case cases[] = {
      {"baseline", good, kKey, kNow, "tenant-1", true},
      {"one byte edited", edited, kKey, kNow, "tenant-1", false},
      {"wrong key", good, std::string(32, 'x'), kNow, "tenant-1", false},
      {"other tenant bound", good, kKey, kNow, "tenant-2", false},
      {"freeze of another tenant", signed_wire(with(lines, "freeze_tenant_id", "tenant-2")), kKey,
       kNow, "tenant-1", false},
      {"issued 30 s ahead", signed_wire(with(lines, "freeze_issued_at", "1030")), kKey, kNow,
       "tenant-1", true},
      {"issued 31 s ahead", signed_wire(with(lines, "freeze_issued_at", "1031")), kKey, kNow,
       "tenant-1", false},
      {"expires now", signed_wire(with(lines, "freeze_expires_at", "1000")), kKey, kNow, "tenant-1",
       false},
      {"expires in 1 s", signed_wire(with(lines, "freeze_expires_at", "1001")), kKey, kNow,
       "tenant-1", true},
      {"clock at the top",
       signed_wire(with(with(lines, "freeze_issued_at", "18446744073709551615"),
                        "freeze_expires_at", "18446744073709551615")),
       kKey, 18446744073709551614ULL, "tenant-1", true},
      {"no freeze",
       signed_wire(without(lines, {"freeze_tenant_id", "freeze_workspace_id", "freeze_version",
                                   "freeze_frozen", "freeze_incident", "freeze_issued_at",
                                   "freeze_expires_at", "freeze_signature"})),
       kKey, kNow, "tenant-1", false},
      {"31-byte signature", wire(lines, sign(lines).substr(0, 62)), kKey, kNow, "tenant-1", false},
      {"33-byte signature", wire(lines, sign(lines) + "00"), kKey, kNow, "tenant-1", false},
      {"100-byte key", wire(lines, sign(lines, std::string(100, 'z'))), std::string(100, 'z'), kNow,
       "tenant-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parses_and_verifies(c.text, verifier(c.key, c.now, c.tenant)), c.expected);
  }
}

TEST(SignedAttemptManifest, ParseRefusals) {
  const Lines v3 = v3_lines();
  // Here the version number is set along with the dropped lines, so each refused variant of v2 or
  // v1 differs from a valid text by one thing.
  const Lines v2 =
      with(without(v3, {"policy_version", "granted_capabilities", "development_input_digest"}),
           "version", "2");
  const Lines v1 = with(without(v2, {"deadline_at_epoch_seconds"}), "version", "1");
  const std::string sig = "--signature=" + sign(v3);
  // Puts the extra line between the valid fields and the signature line, leaving everything else
  // acceptable, so the extra line alone explains the refusal.
  auto with_line = [&](const std::string& extra) {
    return join_lines(v3) + "\n" + extra + "\n" + sig;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Versions are strict both ways: a line the version needs must be present, and one it does not
  // know is refused. The eight freeze lines come together or not at all; seven are an error.
  // Number spelling is looser for the counters than for the version: "003" is accepted as
  // freeze_version in the canonical test, but "03" is no version. 18446744073709551616 is one more
  // than 64 bits hold. Capabilities must strictly ascend, which also rules out duplicates. The NUL
  // case passes the length 3 because a string built from the bare literal would end at "a".
  const Case cases[] = {
      {"empty", ""},
      {"too long", signed_wire(with(v3, "repository", std::string(65536, 'r')))},
      {"carriage return in value", signed_wire(with(v3, "repository", "a\rb"))},
      {"carriage return at line end", join_lines(v3) + "\r\n" + sig},
      {"NUL byte", signed_wire(with(v3, "repository", std::string("a\0b", 3)))},
      {"blank line", join_lines(v3) + "\n\n" + sig},
      {"line without =", with_line("garbage")},
      {"unknown key", with_line("extra=1")},
      {"capital key", with_line("Version=3")},
      {"key twice with equal values", with_line("run_id=run-1")},
      {"two signature lines", with_line(sig)},
      {"no signature", join_lines(v3)},
      {"empty signature", join_lines(v3) + "\n--signature="},
      {"odd signature", join_lines(v3) + "\n--signature=abc"},
      {"non-hex signature", join_lines(v3) + "\n--signature=zz"},
      {"no tracestate line", signed_wire(without(v3, {"tracestate"}))},
      {"version leading zero", signed_wire(with(v3, "version", "03"))},
      {"version 4", signed_wire(with(v3, "version", "4"))},
      {"empty tenant", signed_wire(with(v3, "tenant_id", ""))},
      {"empty relative path", signed_wire(with(v3, "relative_path", ""))},
      {"v3 without capabilities", signed_wire(without(v3, {"granted_capabilities"}))},
      {"v3 without policy", signed_wire(without(v3, {"policy_version"}))},
      {"v2 without deadline", signed_wire(without(v2, {"deadline_at_epoch_seconds"}))},
      {"v1 with deadline", signed_wire(with(v1, "deadline_at_epoch_seconds", "5"))},
      {"v2 with policy", signed_wire(with(v2, "policy_version", "5"))},
      {"v2 with development digest",
       signed_wire(with(v2, "development_input_digest", std::string(64, 'd')))},
      {"v2 with grant", signed_wire(with(v2, "auto_approval_grant", "e30"))},
      {"invalid grant", signed_wire(with(v3, "auto_approval_grant", "e30"))},
      {"grant led by a byte-order mark",
       signed_wire(with(v3, "auto_approval_grant", grant_text("\xEF\xBB\xBF")))},
      {"upper-case development digest",
       signed_wire(with(v3, "development_input_digest", std::string(64, 'D')))},
      {"capabilities descending", signed_wire(with(v3, "granted_capabilities", "b,a"))},
      {"capability twice", signed_wire(with(v3, "granted_capabilities", "a,a"))},
      {"capability of 97 bytes",
       signed_wire(with(v3, "granted_capabilities", std::string(97, 'a')))},
      {"capability starting with a digit", signed_wire(with(v3, "granted_capabilities", "1a"))},
      {"capability with upper case", signed_wire(with(v3, "granted_capabilities", "aB"))},
      {"empty capability", signed_wire(with(v3, "granted_capabilities", "a,,b"))},
      {"seven freeze keys", signed_wire(without(v3, {"freeze_signature"}))},
      {"capital freeze_frozen", signed_wire(with(v3, "freeze_frozen", "True"))},
      {"empty freeze signature", signed_wire(with(v3, "freeze_signature", ""))},
      {"minus fencing token", signed_wire(with(v3, "fencing_token", "-1"))},
      {"empty fencing token", signed_wire(with(v3, "fencing_token", ""))},
      {"lone plus fencing token", signed_wire(with(v3, "fencing_token", "+"))},
      {"fencing token too big", signed_wire(with(v3, "fencing_token", "18446744073709551616"))},
      {"fencing token with space", signed_wire(with(v3, "fencing_token", " 1"))},
      {"bad traceparent", signed_wire(with(v3, "traceparent", "00-abc"))},
      {"bad tracestate", signed_wire(with(v3, "tracestate", "a=b,"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SignedAttemptManifest::parse_wire(c.text).has_value());
  }
  // The largest text that may parse.
  const std::string base = signed_wire(v3);
  // Swapping the 29-byte repository for this one makes the whole text 65536 bytes: base - 29 +
  // (65536 - base + 29). The signature stays at 64 digits, so signing again does not shift the
  // sum.
  const std::string padded_repo =
      std::string(65536 - base.size() + std::string("git@example.test:team/app.git").size(), 'r');
  const std::string largest = signed_wire(with(v3, "repository", padded_repo));
  // Pins the text to the exact limit; if it came out shorter, the parse below would succeed
  // without testing the boundary.
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_TRUE(SignedAttemptManifest::parse_wire(largest).has_value());
  // Empty capability list and an empty freeze incident are fine; no final line feed is needed.
  auto empty_caps = SignedAttemptManifest::parse_wire(
      join_lines(with(v3, "granted_capabilities", "")) + "\n" + sig);
  // `sig` was computed over the list with three capabilities, yet this text parses: a signature
  // that does not match is left for verify() to find.
  ASSERT_TRUE(empty_caps.has_value());
  EXPECT_TRUE(empty_caps->granted_capabilities.empty());
  EXPECT_EQ(empty_caps->freeze->incident, std::nullopt);
}

TEST(TraceContext, Rules) {
  struct Case {
    const char* name;
    std::string traceparent;
    // No value means that no state was sent, which is valid; an empty string is a state without
    // members and is refused. The manifest parser maps its empty tracestate line to no value, so
    // that line is accepted.
    std::optional<std::string> tracestate;
    bool expected;
  };
  // The same ids as in kTraceparent, taken apart so that each case can spoil one part.
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string parent = "b7ad6b7169203331";
  // Two limits on the state are tested at their edges. The whole may be 512 bytes: 256 for the
  // first member, 1 for the comma and 255 for the second; one more byte is refused. A single
  // member may be 256 bytes, as in that passing case, while 2 + 255 = 257 fails although the whole
  // is far below 512. Members are trimmed before they are judged, so "a=b , c=d" passes, but a
  // member of one space becomes empty and fails like a doubled comma.
  const Case cases[] = {
      {"plain", kTraceparent, std::nullopt, true},
      {"flags ff", "00-" + trace + "-" + parent + "-ff", std::nullopt, true},
      {"upper-case hex",
       "00-" + std::string("0AF7651916CD43DD8448EB211C80319C") + "-" + parent + "-01", std::nullopt,
       false},
      {"version 01", "01-" + trace + "-" + parent + "-01", std::nullopt, false},
      {"zero trace id", "00-" + std::string(32, '0') + "-" + parent + "-01", std::nullopt, false},
      {"zero parent id", "00-" + trace + "-" + std::string(16, '0') + "-01", std::nullopt, false},
      {"fifth part", kTraceparent + "-00", std::nullopt, false},
      {"short parent", "00-" + trace + "-" + parent.substr(1) + "-01", std::nullopt, false},
      {"state members", kTraceparent, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true},
      {"state key chars", kTraceparent, "a*-/_@9=v", true},
      {"spaces around members", kTraceparent, "  a=b , c=d\t", true},
      {"state 512 bytes", kTraceparent,
       "a=" + std::string(254, 'v') + "," + "b=" + std::string(253, 'v'), true},
      {"state 513 bytes", kTraceparent,
       "a=" + std::string(254, 'v') + "," + "b=" + std::string(254, 'v'), false},
      {"member of 257 bytes", kTraceparent, "a=" + std::string(255, 'v'), false},
      {"trailing comma", kTraceparent, "a=b,", false},
      {"two commas", kTraceparent, "a=b,,c=d", false},
      {"blank member", kTraceparent, "a=b, ,c=d", false},
      {"upper-case key", kTraceparent, "A=b", false},
      {"space in value", kTraceparent, "a=b c", false},
      {"empty key", kTraceparent, "=b", false},
      {"empty value", kTraceparent, "a=", false},
      {"no equals", kTraceparent, "ab", false},
      {"equals in value", kTraceparent, "a=b=c", false},
      {"empty state", kTraceparent, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> state;
    // The view points into the case's own string, which outlives the call; the branch keeps an
    // absent state distinct from an empty one.
    if (c.tracestate) state = *c.tracestate;
    EXPECT_EQ(valid_trace_context(c.traceparent, state), c.expected);
  }
}

TEST(TraceContext, MembersAreTrimmedOfSpacesAndTabsOnly) {
  struct Space {
    const char* name;
    std::string text;
    // Also the expected verdict: a space that is not trimmed stays part of a key or value, where
    // it makes the state invalid.
    bool trimmed;
  };
  const Space spaces[] = {
      {"space U+0020", " ", true},
      {"tab U+0009", "\t", true},
      {"no-break space U+00A0", "\u00A0", false},
      {"ideographic space U+3000", "\u3000", false},
  };
  for (const Space& space : spaces) {
    // The space is tried before the first member, before the comma, after the last member, and on
    // both sides of a lone member.
    for (const std::string& state : {space.text + "a=b,c=d", "a=b" + space.text + ",c=d",
                                     "a=b,c=d" + space.text, space.text + "a=b" + space.text}) {
      SCOPED_TRACE(std::string(space.name) + " in \"" + state + "\"");
      EXPECT_EQ(valid_trace_context(kTraceparent, state), space.trimmed);
    }
  }
}

TEST(ExecutionBindingAndKey, Limits) {
  // The longest id allowed; together with "a-1-B" it shows that capitals, digits and hyphens are
  // accepted. The bad ids below are one byte too long, empty, or hold an underscore, a space or a
  // letter outside ASCII.
  const std::string id128(128, 'A');
  EXPECT_TRUE(ExecutionBinding::create(id128, "run-1", "a-1-B").has_value());
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a_b"),
                                 std::string("a b"), std::string("é")}) {
    SCOPED_TRACE(bad);
    // Each bad id is tried in each of the three positions beside two good ones, so a check missing
    // for a single position shows up.
    EXPECT_FALSE(ExecutionBinding::create("t", bad, "a").has_value());
    EXPECT_FALSE(ExecutionBinding::create(bad, "r", "a").has_value());
    EXPECT_FALSE(ExecutionBinding::create("t", "r", bad).has_value());
  }
  auto binding = ExecutionBinding::create("t", "r", "a").value();
  EXPECT_FALSE(HmacAttemptManifestVerifier::create(std::string(31, 'k'), binding, 0).has_value());
  EXPECT_TRUE(HmacAttemptManifestVerifier::create(std::string(32, 'k'), binding, 0).has_value());
}

TEST(LeaseDigests, HmacHashesLongKeysFirst) {
  const std::string long_key(100, 'q');
  // HMAC replaces a key longer than the 64-byte SHA-256 block with its digest, so the 100-byte key
  // and its 32-byte hash must give the same result.
  EXPECT_EQ(hmac_sha256(long_key, "m"), hmac_sha256(decode_sha256(long_key), "m"));
  // Despite its name, decode_sha256 computes a digest: this is the well-known SHA-256 of "abc". It
  // returns raw bytes, hence the hex encoding for the comparison.
  EXPECT_EQ(hex::encode(decode_sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Digits of either case are read, two to a byte: "0a" gives 0x0a and "FF" gives 0xff.
  EXPECT_EQ(decode_hex("0aFF").value(), std::string("\x0a\xff", 2));
  EXPECT_FALSE(decode_hex("0g").has_value());
}

}  // namespace
}  // namespace dravon::lease
