/*
 * Parses the text form of an attempt manifest, rebuilds the text its signature covers, and checks
 * that signature with an HMAC key. parse_wire first gathers the lines into a map, then moves each
 * expected field out of it into a typed member; whatever is left in the map at the end makes the
 * parse fail. signed_text works from those typed members and not from the received bytes, so the
 * order of the received lines has no influence on the signature. Parsing judges form alone.
 * Binding to a run, the time window and the HMAC are judged afterwards by
 * HmacAttemptManifestVerifier::verify, so a parsed manifest is not yet an authenticated one.
 */
#include "lease/attempt_manifest.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/text_forms.hpp"
#include "lease/auto_approval.hpp"

namespace dravon::lease {

namespace {

constexpr std::size_t kMaxManifestBytes = 65536;
constexpr std::string_view kSignaturePrefix = "--signature=";
// These keys come as a group: parse_wire accepts all eight or none.
constexpr std::array<std::string_view, 8> kFreezeKeys = {
    "freeze_tenant_id", "freeze_workspace_id", "freeze_version",    "freeze_frozen",
    "freeze_incident",  "freeze_issued_at",    "freeze_expires_at", "freeze_signature"};
// The union over versions 1 to 3. Being listed here only gets a key into the map; parse_wire
// decides whether the manifest's version may carry it.
constexpr std::array<std::string_view, 15> kPlainKeys = {"version",
                                                         "tenant_id",
                                                         "run_id",
                                                         "attempt_id",
                                                         "fencing_token",
                                                         "deadline_at_epoch_seconds",
                                                         "policy_version",
                                                         "granted_capabilities",
                                                         "repository",
                                                         "relative_path",
                                                         "network_hosts",
                                                         "traceparent",
                                                         "tracestate",
                                                         "development_input_digest",
                                                         "auto_approval_grant"};

using Fields = std::map<std::string_view, std::string_view>;
// One shared failure value that converts to each std::expected return type used here, so a caller
// can't tell from it which rule was broken.
const std::unexpected<WireManifestError> kError{WireManifestError{}};

bool known_key(std::string_view key) {
  return std::find(kPlainKeys.begin(), kPlainKeys.end(), key) != kPlainKeys.end() ||
         std::find(kFreezeKeys.begin(), kFreezeKeys.end(), key) != kFreezeKeys.end();
}

// Removes the field as it reads it, which is what lets parse_wire treat leftovers as errors. The
// returned view points into the manifest text and not into the map node, so it outlives the erase.
std::expected<std::string_view, WireManifestError> take(Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return kError;
  const std::string_view value = it->second;
  fields.erase(it);
  return value;
}

// For fields where an empty value is as wrong as a missing one; plain take accepts "key=" and
// yields an empty view.
std::expected<std::string, WireManifestError> take_non_empty(Fields& fields, std::string_view key) {
  const std::string_view value = DRAVON_TRY(take(fields, key));
  if (value.empty()) return kError;
  return std::string(value);
}

// Digits with at most one leading '+', within 64 bits.
std::expected<std::uint64_t, WireManifestError> decimal(std::string_view text) {
  const auto value = text_forms::parse_decimal<std::uint64_t>(text);
  if (!value) return kError;
  return *value;
}

std::expected<std::uint64_t, WireManifestError> take_decimal(Fields& fields, std::string_view key) {
  return decimal(DRAVON_TRY(take(fields, key)));
}

// Items between separators; an empty value has none, empty items between separators stay.
std::vector<std::string> split(std::string_view value, char separator) {
  std::vector<std::string> items;
  if (value.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(separator, start);
    // On the last item the separator is npos, and substr clamps the oversized length to the end of
    // the text. "a,,b" gives "a", "", "b", and "a," gives "a" and "".
    items.emplace_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool valid_capability(std::string_view item) {
  // The empty check has to come before front() and before begin() + 1 below.
  if (item.empty() || item.size() > 96 || !lower(item.front())) return false;
  return std::all_of(item.begin() + 1, item.end(), [](char c) {
    return lower(c) || digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

std::expected<std::vector<std::string>, WireManifestError> capabilities(std::string_view value) {
  std::vector<std::string> items = split(value, ',');
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Strictly ascending order rules out duplicates as well as disorder: "a,b" passes, "b,a" and
    // "a,a" fail. signed_text writes the list in its stored order, so each set of capabilities has
    // a single signed spelling.
    if (!(items[i - 1] < items[i])) return kError;
  }
  if (!std::all_of(items.begin(), items.end(), valid_capability)) return kError;
  return items;
}

// With may_be_zero false, a part made up of zeros alone is refused, as the trace and parent ids
// require; the flags part may be "00".
bool hex_part(std::string_view part, std::size_t size, bool may_be_zero) {
  if (part.size() != size || !hex::is_lower(part)) return false;
  return may_be_zero || part.find_first_not_of('0') != std::string_view::npos;
}

bool trace_key_char(char c) {
  return lower(c) || digit(c) || c == '*' || c == '-' || c == '/' || c == '_' || c == '@';
}

// Printable ASCII without the space, the comma that separates members and the equals sign that
// ends a key.
bool trace_value_char(char c) { return c >= '!' && c <= '~' && c != ',' && c != '='; }

// Only the optional white space of the trace-state list (spaces and tabs) surrounds a member;
// any other white space stays and fails the member rules.
std::string_view trim_optional_white_space(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool valid_tracestate(std::string_view state) {
  // The limit counts the white space around members too, since it is applied before trimming.
  if (state.empty() || state.size() > 512) return false;
  for (const std::string& raw : split(state, ',')) {
    const std::string_view member = trim_optional_white_space(raw);
    // An empty member fails the whole state, so a trailing or doubled comma is refused.
    if (member.empty() || member.size() > 256) return false;
    const std::size_t eq = member.find('=');
    // Key and value must both be non-empty. Only the first '=' splits them; a second one, as in
    // "a=b=c", lands in the value and fails the character rule.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == member.size()) return false;
    const std::string_view key = member.substr(0, eq);
    const std::string_view value = member.substr(eq + 1);
    if (!std::all_of(key.begin(), key.end(), trace_key_char)) return false;
    if (!std::all_of(value.begin(), value.end(), trace_value_char)) return false;
  }
  return true;
}

// Expects all eight freeze keys in the map, which parse_wire counts beforehand. It checks form
// only; the times and the tenant are compared in verify.
std::expected<SignedFreezeUpdate, WireManifestError> take_freeze(Fields& fields) {
  SignedFreezeUpdate freeze;
  freeze.tenant_id = DRAVON_TRY(take_non_empty(fields, "freeze_tenant_id"));
  freeze.workspace_id = DRAVON_TRY(take_non_empty(fields, "freeze_workspace_id"));
  freeze.version = DRAVON_TRY(take_decimal(fields, "freeze_version"));
  const std::string_view frozen = DRAVON_TRY(take(fields, "freeze_frozen"));
  if (frozen != "true" && frozen != "false") return kError;
  freeze.frozen = frozen == "true";
  const std::string_view incident = DRAVON_TRY(take(fields, "freeze_incident"));
  // An empty incident is stored as absent, and signed_text writes an absent one as an empty value,
  // so the signed line stays the same.
  if (!incident.empty()) freeze.incident = std::string(incident);
  freeze.issued_at = DRAVON_TRY(take_decimal(fields, "freeze_issued_at"));
  freeze.expires_at = DRAVON_TRY(take_decimal(fields, "freeze_expires_at"));
  freeze.signature = DRAVON_TRY(take_non_empty(fields, "freeze_signature"));
  return freeze;
}

// The newline goes before each line but the first, so the signed text has no trailing newline. One
// more byte would change the HMAC.
void line(std::string& text, std::string_view key, std::string_view value) {
  if (!text.empty()) text.push_back('\n');
  text.append(key);
  text.push_back('=');
  text.append(value);
}

// Undoes split for the lists built here: no items give an empty string, which split turns back
// into no items.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '-';
  });
}

}  // namespace

std::expected<SignedAttemptManifest, WireManifestError> SignedAttemptManifest::parse_wire(
    std::string_view text) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and look for '\r' alone.
  if (text.empty() || text.size() > kMaxManifestBytes ||
      text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return kError;
  }
  SignedAttemptManifest manifest;
  Fields fields;
  bool signed_line_seen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline. Setting start to end + 1 then ends the loop, and a
    // single trailing newline is accepted too, while an empty line in between fails for want of
    // '='.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view current = text.substr(start, end - start);
    start = end + 1;
    // The signature line may stand anywhere but only once. It never enters the map, because it is
    // not part of the text it signs.
    if (current.starts_with(kSignaturePrefix)) {
      const std::string_view hex_text = current.substr(kSignaturePrefix.size());
      if (signed_line_seen || hex_text.empty() || hex_text.size() % 2 != 0) return kError;
      manifest.signature = DRAVON_TRY(decode_hex(hex_text));
      signed_line_seen = true;
      continue;
    }
    // Splits at the first '=' so that values may contain more of them, as a tracestate does.
    const std::size_t eq = current.find('=');
    if (eq == std::string_view::npos) return kError;
    const std::string_view key = current.substr(0, eq);
    // emplace refuses a key that is already present, so a repeated field fails instead of one
    // value silently winning.
    if (!known_key(key) || !fields.emplace(key, current.substr(eq + 1)).second) return kError;
  }

  const std::string_view version = DRAVON_TRY(take(fields, "version"));
  // Exactly one character from '1' to '3'; "01" and "+1" fail.
  if (version.size() != 1 || version[0] < '1' || version[0] > '3') return kError;
  const int v = version[0] - '0';
  manifest.tenant_id = DRAVON_TRY(take_non_empty(fields, "tenant_id"));
  manifest.run_id = DRAVON_TRY(take_non_empty(fields, "run_id"));
  manifest.attempt_id = DRAVON_TRY(take_non_empty(fields, "attempt_id"));
  manifest.fencing_token = DRAVON_TRY(take_decimal(fields, "fencing_token"));
  // Each version adds required fields to the one before. A version 1 text that carries a deadline
  // leaves it in the map and fails at the leftover check.
  if (v >= 2) {
    manifest.deadline_at_epoch_seconds =
        DRAVON_TRY(take_decimal(fields, "deadline_at_epoch_seconds"));
  }
  if (v == 3) {
    manifest.policy_version = DRAVON_TRY(take_decimal(fields, "policy_version"));
    const std::string_view granted = DRAVON_TRY(take(fields, "granted_capabilities"));
    manifest.granted_capabilities = DRAVON_TRY(capabilities(granted));
  }
  // The repository line must be present but may be empty, unlike relative_path below.
  manifest.repository = std::string(DRAVON_TRY(take(fields, "repository")));
  manifest.relative_path = DRAVON_TRY(take_non_empty(fields, "relative_path"));
  manifest.network_hosts = split(DRAVON_TRY(take(fields, "network_hosts")), ',');
  manifest.traceparent = DRAVON_TRY(take_non_empty(fields, "traceparent"));
  const std::string_view tracestate = DRAVON_TRY(take(fields, "tracestate"));
  // Empty becomes absent, because valid_trace_context would refuse an empty state that is present.
  if (!tracestate.empty()) manifest.tracestate = std::string(tracestate);

  const auto freeze_count =
      std::count_if(kFreezeKeys.begin(), kFreezeKeys.end(),
                    [&](std::string_view key) { return fields.contains(key); });
  // From one to seven freeze keys is an error; none leaves freeze unset, which parses but does not
  // pass verify.
  if (freeze_count == static_cast<long>(kFreezeKeys.size())) {
    manifest.freeze = DRAVON_TRY(take_freeze(fields));
  } else if (freeze_count != 0) {
    return kError;
  }

  if (fields.contains("development_input_digest")) {
    const std::string_view value = DRAVON_TRY(take(fields, "development_input_digest"));
    // The two optional fields below belong to version 3, so their presence in an older version is
    // an error here.
    if (v != 3 || !hex::is_lower_sha256(value)) return kError;
    manifest.development_input_digest = std::string(value);
  }
  if (fields.contains("auto_approval_grant")) {
    const std::string_view value = DRAVON_TRY(take(fields, "auto_approval_grant"));
    if (v != 3 || !auto_approval::json(value)) return kError;
    manifest.auto_approval_grant = std::string(value);
  }
  // Catches known keys that this version doesn't take, such as policy_version in a version 2
  // manifest.
  if (!fields.empty()) return kError;
  if (!valid_trace_context(manifest.traceparent, manifest.tracestate)) return kError;
  if (!signed_line_seen) return kError;
  return manifest;
}

// Field order and spelling are part of the signature, so any change here invalidates manifests
// from a signer that still uses the old form. Numbers are written in canonical decimal: a received
// "+7" is signed as "7". The outer signature is left out, while the freeze signature is included
// and so covered by the HMAC.
std::string SignedAttemptManifest::signed_text() const {
  std::string text;
  // The version isn't stored but derived from which optionals are set. policy_version is tested
  // first because a version 3 manifest has a deadline as well.
  line(text, "version", policy_version ? "3" : deadline_at_epoch_seconds ? "2" : "1");
  line(text, "tenant_id", tenant_id);
  line(text, "run_id", run_id);
  line(text, "attempt_id", attempt_id);
  line(text, "fencing_token", std::to_string(fencing_token));
  if (deadline_at_epoch_seconds) {
    line(text, "deadline_at_epoch_seconds", std::to_string(*deadline_at_epoch_seconds));
  }
  if (policy_version) {
    line(text, "policy_version", std::to_string(*policy_version));
    line(text, "granted_capabilities", join(granted_capabilities));
  }
  line(text, "repository", repository);
  line(text, "relative_path", relative_path.native());
  // Sorts a copy, so the member keeps its received order while "b,a" and "a,b" sign alike.
  std::vector<std::string> hosts = network_hosts;
  std::sort(hosts.begin(), hosts.end());
  line(text, "network_hosts", join(hosts));
  line(text, "traceparent", traceparent);
  line(text, "tracestate", tracestate.value_or(""));
  if (freeze) {
    line(text, "freeze_tenant_id", freeze->tenant_id);
    line(text, "freeze_workspace_id", freeze->workspace_id);
    line(text, "freeze_version", std::to_string(freeze->version));
    line(text, "freeze_frozen", freeze->frozen ? "true" : "false");
    line(text, "freeze_incident", freeze->incident.value_or(""));
    line(text, "freeze_issued_at", std::to_string(freeze->issued_at));
    line(text, "freeze_expires_at", std::to_string(freeze->expires_at));
    line(text, "freeze_signature", freeze->signature);
  }
  // When absent, these two lines are omitted altogether, unlike tracestate, which is then written
  // with an empty value.
  if (development_input_digest) line(text, "development_input_digest", *development_input_digest);
  if (auto_approval_grant) line(text, "auto_approval_grant", *auto_approval_grant);
  return text;
}

std::optional<ExecutionBinding> ExecutionBinding::create(std::string_view tenant_id,
                                                         std::string_view run_id,
                                                         std::string_view attempt_id) {
  // The allowed characters exclude '=' and newline, so an accepted id can't break up a line of the
  // signed text.
  if (!valid_identifier(tenant_id) || !valid_identifier(run_id) || !valid_identifier(attempt_id)) {
    return std::nullopt;
  }
  ExecutionBinding binding;
  binding.tenant_id_ = tenant_id;
  binding.run_id_ = run_id;
  binding.attempt_id_ = attempt_id;
  return binding;
}

std::optional<HmacAttemptManifestVerifier> HmacAttemptManifestVerifier::create(
    std::string_view key, ExecutionBinding binding, std::uint64_t now) {
  // Keys under 32 bytes are refused. The given time is kept in the verifier and used for each
  // later verify call, so it does not advance with the clock.
  if (key.size() < 32) return std::nullopt;
  return HmacAttemptManifestVerifier(std::string(key), std::move(binding), now);
}

bool HmacAttemptManifestVerifier::verify(const SignedAttemptManifest& manifest) const {
  if (!manifest.freeze) return false;
  // Ties the manifest to the expected tenant, run and attempt, and the freeze to the same tenant;
  // a correctly signed manifest of another run still fails.
  if (manifest.tenant_id != binding_.tenant_id() || manifest.run_id != binding_.run_id() ||
      manifest.attempt_id != binding_.attempt_id() ||
      manifest.freeze->tenant_id != manifest.tenant_id) {
    return false;
  }
  constexpr std::uint64_t kClockSkew = 30;
  // Saturates instead of wrapping, since a wrapped sum would be a tiny limit that refuses nearly
  // every issue time. With now at 1000, an issue time of 1030 passes and 1031 fails; an expiry of
  // 1001 passes and 1000 fails, as the skew applies to the issue time alone.
  const std::uint64_t latest_issue = now_ > std::numeric_limits<std::uint64_t>::max() - kClockSkew
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now_ + kClockSkew;
  if (manifest.freeze->issued_at > latest_issue || now_ >= manifest.freeze->expires_at) {
    return false;
  }
  // Compares in constant time, so the duration doesn't reveal how many leading bytes of the
  // signature matched.
  return digest::constant_time_equals(hmac_sha256(key_, manifest.signed_text()),
                                      manifest.signature);
}

bool valid_trace_context(std::string_view traceparent, std::optional<std::string_view> tracestate) {
  const std::vector<std::string> parts = split(traceparent, '-');
  // Requires version "00" and exactly four parts, 55 characters in all: 2 + 32 + 16 + 2 digits and
  // three dashes. Upper-case hex is refused.
  if (parts.size() != 4 || parts[0] != "00" || !hex_part(parts[1], 32, false) ||
      !hex_part(parts[2], 16, false) || !hex_part(parts[3], 2, true)) {
    return false;
  }
  return !tracestate || valid_tracestate(*tracestate);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  return digest::hmac_sha256(key, message);
}

// Computes the SHA-256 digest of the bytes; no decoding takes place.
std::string decode_sha256(std::string_view bytes) { return digest::sha256(bytes); }

// Maps a decoding failure to the shared manifest error, so that parse_wire can pass it on with
// DRAVON_TRY.
std::expected<std::string, WireManifestError> decode_hex(std::string_view text) {
  auto bytes = hex::decode(text);
  if (!bytes) return kError;
  return std::move(*bytes);
}

}  // namespace dravon::lease
