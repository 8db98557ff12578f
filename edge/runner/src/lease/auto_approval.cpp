/*
 * Decodes a grant and checks it against a closed schema before anything in it is used. The decoded
 * text goes through one strict document check that allows no missing and no extra members; the
 * digest and the identity check both start from that same decoding step, so neither ever works on
 * a malformed grant. Nothing is cached between calls: each one decodes and parses the grant again.
 */
#include "lease/auto_approval.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "lease/knowledge.hpp"

namespace dravon::auto_approval {

namespace {

using Json = json::Json;

constexpr std::string_view kSchema = "dravon.system-operation-grant.v1";
// Every name here must also be in kMembers; a name added only here would make each grant fail,
// since the exact member check leaves no room for it.
constexpr std::array<std::string_view, 7> kIdentifiers = {
    "tenantId", "workspaceId", "actorId", "workerId", "applicationId", "operationId", "attemptId"};
constexpr std::array<std::string_view, 11> kMembers = {
    "schema",   "tenantId",      "workspaceId",          "actorId",
    "workerId", "applicationId", "operationId",          "attemptId",
    "input",    "servers",       "expiresAtEpochSeconds"};
constexpr std::array<std::string_view, 7> kInputMembers = {
    "accountId", "workflowId", "nodeId", "nodeVersion", "action", "opinion", "idempotencyKey"};

// Equal size plus presence of every name rules out extras, because the names are distinct and
// object keys are unique.
template <std::size_t N>
bool has_exactly(const Json& object, const std::array<std::string_view, N>& names) {
  if (!object.is_object() || object.size() != N) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return object.contains(name); });
}

bool non_blank_string(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() &&
         !utf8::trim(it->get_ref<const std::string&>()).empty();
}

bool valid_document(const Json& grant) {
  // The lookup runs only on an object; other JSON kinds get end() and are refused by the next
  // line.
  auto schema = grant.is_object() ? grant.find("schema") : grant.end();
  if (!grant.is_object() || schema == grant.end() || *schema != kSchema) return false;
  if (!has_exactly(grant, kMembers)) return false;
  for (std::string_view name : kIdentifiers) {
    if (!non_blank_string(grant, name)) return false;
  }
  if (!json::as_u64(grant.at("expiresAtEpochSeconds"))) return false;

  const Json& input = grant.at("input");
  if (!has_exactly(input, kInputMembers)) return false;
  for (std::string_view name : {"accountId", "workflowId", "nodeId", "nodeVersion", "action"}) {
    if (!non_blank_string(input, name)) return false;
  }
  // The opinion may be an empty string, but the member itself must be there.
  if (!input.at("opinion").is_string() || !non_blank_string(input, "idempotencyKey")) return false;
  const Json& action = input.at("action");
  if (action != "REJECT" && action != "APPROVE") return false;

  const Json& servers = grant.at("servers");
  if (!servers.is_array() || servers.empty()) return false;
  for (const Json& server : servers) {
    // Size two together with both names present means a server entry can hold nothing else.
    if (!server.is_object() || server.size() != 2 || !non_blank_string(server, "serverId") ||
        !non_blank_string(server, "serverName")) {
      return false;
    }
  }
  return true;
}

std::optional<Json> parse_valid(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !valid_document(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> json(std::string_view grant) {
  auto decoded = base64::decode(grant, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
  if (!decoded || !parse_valid(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> digest(std::string_view grant) {
  auto text = json(grant);
  if (!text) return std::nullopt;
  // The hash covers the decoded bytes, not a re-serialized document, so different spacing or
  // member order gives a different digest.
  return knowledge::sha256_hex(*text);
}

bool valid_for(std::string_view grant, std::string_view tenant_id, std::string_view workspace_id,
               std::string_view attempt_id, std::optional<std::string_view> worker_id,
               std::uint64_t now) {
  auto text = json(grant);
  if (!text) return false;
  auto document = parse_valid(*text);
  if (!document) return false;
  const Json& d = *document;
  if (d.at("tenantId") != tenant_id || d.at("workspaceId") != workspace_id ||
      d.at("attemptId") != attempt_id) {
    return false;
  }
  if (!worker_id || d.at("workerId") != *worker_id) return false;
  // The dereference relies on valid_document having accepted the number. Expiry is exclusive: with
  // an expiry of 1000, 999 passes and 1000 does not.
  return now < *json::as_u64(d.at("expiresAtEpochSeconds"));
}

}  // namespace dravon::auto_approval
