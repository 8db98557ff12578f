/*
 * Turns the body of a control-plane answer into a typed value or into a short text that refuses
 * it. The readers are independent free functions without shared state: they parse the body, check
 * the members the caller depends on and copy the strings into the result, since the looked-up
 * pointers serve only while the parsed document is alive. Refusals travel in the error side of
 * std::expected, apart from read_unpriced, which has no error side. Several less critical members
 * get a default instead of a refusal.
 */
#include "control_plane/records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_access.hpp"
#include "control_plane/text.hpp"

namespace dravon::control_plane {
namespace {

using json::Json;

// The string member `key`, or the route's refusal.
std::expected<std::string, std::string> required_string(std::string_view body, std::string_view key,
                                                        std::string_view refusal) {
  // A body that is not JSON and a body without the member end in the same refusal, because both
  // leave the pointer null. An empty string is still a string here and is returned as a success.
  const auto parsed = parse_answer(body);
  const std::string* text = parsed ? json::string_at(*parsed, key) : nullptr;
  if (text == nullptr) return std::unexpected(std::string(refusal));
  return *text;
}

// Reads one entry of the progress list. The artifact ids are checked before the text fields, so an
// entry with faults in both reports the artifact text.
std::expected<DelegationProgress, std::string> read_progress_element(const Json& element) {
  const Json* ids = json::member_at(element, "artifactIds");
  if (ids == nullptr || !ids->is_array()) return std::unexpected("下级成果证据无效");
  DelegationProgress progress;
  for (const Json& id : *ids) {
    // The type test has to come first: get_ref throws when the value is not a string, and the
    // short-circuit keeps such values away from it.
    if (!id.is_string() || !valid_artifact_id(id.get_ref<const std::string&>())) {
      return std::unexpected("下级成果标识无效");
    }
    progress.artifact_ids.push_back(id.get<std::string>());
  }
  // Equality of DelegationProgress compares this vector position by position, so sorting makes two
  // answers that list the same ids in a different order compare equal. Duplicates are kept, and
  // the order is by byte, which puts digits before "A" and "A" before "a".
  std::stable_sort(progress.artifact_ids.begin(), progress.artifact_ids.end());

  const std::string* delegation_id = json::string_at(element, "delegationId");
  const std::string* state = json::string_at(element, "state");
  const std::string* summary = json::string_at(element, "summary");
  // These three are mandatory, though they may be empty. attemptId and failureCode are copied as
  // optionals, so their absence does not refuse the entry.
  if (delegation_id == nullptr || state == nullptr || summary == nullptr) {
    return std::unexpected("下级执行状态字段无效");
  }
  progress.delegation_id = *delegation_id;
  progress.attempt_id = json::string_copy_at(element, "attemptId");
  progress.state = *state;
  progress.summary = *summary;
  progress.failure_code = json::string_copy_at(element, "failureCode");
  return progress;
}

}  // namespace

// Besides the capability this marks the action as a registered tool with the single payload part
// "body"; every other field keeps its empty default.
RuntimeGuardrailAction RuntimeGuardrailAction::capability_only(std::string name) {
  RuntimeGuardrailAction action;
  action.capability = std::move(name);
  action.registered_tool = true;
  action.payload_parts = {"body"};
  return action;
}

// The length is tested before the scan, and the scan compares plain character ranges, so the
// result does not depend on the locale. An id of 35 hexadecimal digits fails on length, and 36
// bytes with a "/" among them fail in the scan.
bool valid_artifact_id(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

// The result has two levels: the outer error is a refused answer, while a success holding nullopt
// means a new session and a success holding a string names the session to resume. Callers must
// test the outer level first.
std::expected<std::optional<std::string>, std::string> read_session_decision(
    std::string_view body) {
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected("会话恢复响应不是有效 JSON");
  const std::string* decision = json::string_at(*parsed, "decision");
  if (decision != nullptr && *decision == "NEW_SESSION") return std::nullopt;
  if (decision != nullptr && *decision == "RESUME") {
    const std::string* session_id = json::string_at(*parsed, "sessionId");
    // A resume without a usable id is refused, not turned into a new session, so the two decisions
    // cannot be confused.
    if (session_id == nullptr || session_id->empty()) {
      return std::unexpected("会话恢复响应缺少 sessionId");
    }
    return std::optional<std::string>(*session_id);
  }
  return std::unexpected("会话恢复响应包含未知决策");
}

// False means the control plane named one of the three inactive states. An unrecognised or absent
// status is an error, so it never reads as either answer.
std::expected<bool, std::string> read_execution_status(std::string_view body) {
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected("执行状态观察响应不是有效 JSON");
  const std::string* status = json::string_at(*parsed, "status");
  if (status != nullptr) {
    if (*status == "ACTIVE") return true;
    if (*status == "STALE" || *status == "MISSING" || *status == "TERMINAL") return false;
  }
  return std::unexpected("执行状态观察响应包含未知状态");
}

std::expected<std::string, std::string> read_approval_id(std::string_view body) {
  return required_string(body, "approvalId", "审批请求响应缺少 approvalId");
}

std::expected<ApprovalDecision, std::string> read_approval_decision(std::string_view body) {
  const auto parsed = parse_answer(body);
  const std::string* status = parsed ? json::string_at(*parsed, "status") : nullptr;
  // A non-null status also proves that the body was parsed, which is what allows the next lookup
  // to dereference parsed.
  if (status == nullptr) return std::unexpected("审批状态响应缺少 status");
  const std::string* reason = json::string_at(*parsed, "reason");
  return ApprovalDecision{.status = *status,
                          .reason = reason != nullptr ? truncate(*reason, 2000) : std::string()};
}

std::expected<bool, std::string> read_suspended(std::string_view body,
                                                std::string_view invalid_text) {
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected(std::string(invalid_text));
  // Comparing the optional with true makes an absent flag count as not suspended; only a body that
  // is not JSON is refused.
  return json::bool_at(*parsed, "suspended") == true;
}

std::expected<std::string, std::string> read_request_id(std::string_view body) {
  return required_string(body, "requestId", "人工请求响应缺少 requestId");
}

std::expected<HumanRequestStatus, std::string> read_human_request_status(std::string_view body) {
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected("人工请求状态响应不是有效 JSON");
  const std::string* status = json::string_at(*parsed, "status");
  if (status == nullptr) return std::unexpected("人工请求状态响应缺少 status");
  return HumanRequestStatus{
      .status = *status,
      .response = json::string_copy_at(*parsed, "response"),
      .resume_mode = json::string_copy_at(*parsed, "resumeMode").value_or("RESUME_SESSION"),
  };
}

// Accepts only a fence lower than the caller's own token, with 0 standing for no source. With a
// token of 7, a fence of 3 is returned, 0 gives nullopt, and 7 or 8 is refused. With a token of 0
// every answer is refused, because the comparison runs before the test for 0.
std::expected<std::optional<std::uint64_t>, std::string> read_source_fence(
    std::string_view body, std::uint64_t fencing_token) {
  const auto parsed = parse_answer(body);
  const auto fence = parsed ? json::u64_at(*parsed, "sourceFence") : std::nullopt;
  if (!fence || *fence >= fencing_token) return std::unexpected("人工等待检查点的执行代次无效");
  if (*fence == 0) return std::nullopt;
  return fence;
}

// A malformed body, a missing status and any other status all give false, so the caller cannot
// tell them apart.
bool read_unpriced(std::string_view body) {
  const auto parsed = parse_answer(body);
  if (!parsed) return false;
  const std::string* pricing = json::string_at(*parsed, "pricingStatus");
  return pricing != nullptr && *pricing == "UNPRICED";
}

std::expected<RuntimeGuardrailAuthorization, std::string> read_guardrail_authorization(
    std::string_view body) {
  auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected("响应不是有效 JSON");
  static constexpr std::array<std::pair<std::string_view, GuardrailDecision>, 3> kDecisions = {{
      {"ALLOW", GuardrailDecision::kAllow},
      {"DENY", GuardrailDecision::kDeny},
      {"APPROVAL_REQUIRED", GuardrailDecision::kApprovalRequired},
  }};
  const std::string* decision = json::string_at(*parsed, "decision");
  // A null decision matches no row, so a missing decision and an unknown one share the refusal
  // below and neither is replaced by a default decision.
  const auto row = std::find_if(kDecisions.begin(), kDecisions.end(), [&](const auto& entry) {
    return decision != nullptr && *decision == entry.first;
  });
  if (row == kDecisions.end()) return std::unexpected("响应包含未知决定");

  RuntimeGuardrailAuthorization authorization;
  authorization.decision = row->second;
  // Only the decision is strict. From here on absent members fall back to fixed values, so version
  // 0 may mean that none was sent.
  authorization.policy_version = json::u64_at(*parsed, "policyVersion").value_or(0);
  authorization.enforcing = json::bool_at(*parsed, "enforcing").value_or(false);
  authorization.reason = json::string_copy_at(*parsed, "reason").value_or("安全围栏未提供原因");
  authorization.reason_code =
      json::string_copy_at(*parsed, "reasonCode").value_or("POLICY_REASON_UNSPECIFIED");
  const Json* params = json::member_at(*parsed, "reasonParams");
  // The parameters are copied without a check of their JSON type; only an absent member becomes an
  // empty object.
  authorization.reason_params = params != nullptr ? *params : Json::object();
  return authorization;
}

std::expected<std::optional<DelegationHandoffEvidence>, std::string> read_delegation_handoff(
    std::string_view body) {
  static constexpr std::string_view kInvalid = "委派证据响应无效";
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected(std::string(kInvalid));
  const auto confirmed = json::bool_at(*parsed, "confirmed");
  // An explicit false ends the read before the counts are looked at. An absent flag is not equal
  // to false, so it goes on to the check below and is refused there.
  if (confirmed == false) return std::nullopt;
  const auto delegations = json::u64_at(*parsed, "delegationCount");
  const auto failed = json::u64_at(*parsed, "failedCount");
  // The presence tests stand before the dereferences and must stay there. With 3 delegations, 0 to
  // 3 failures pass and 4 are refused; a count of 0 or 101 delegations is refused whatever the
  // failures.
  if (confirmed != true || !delegations || !failed || *failed > *delegations || *delegations < 1 ||
      *delegations > 100) {
    return std::unexpected(std::string(kInvalid));
  }
  return DelegationHandoffEvidence{
      .history_verified = json::bool_at(*parsed, "historyVerified").value_or(false),
      .delegation_count = *delegations,
      .failed_count = *failed,
  };
}

std::expected<std::vector<DelegationProgress>, std::string> read_delegation_progress(
    std::string_view body) {
  const auto parsed = parse_answer(body);
  if (!parsed || !parsed->is_array()) return std::unexpected("下级执行状态响应无效");
  std::vector<DelegationProgress> list;
  list.reserve(parsed->size());
  for (const Json& element : *parsed) {
    auto progress = read_progress_element(element);
    // One bad entry discards the whole list, including the entries already read, and its own text
    // becomes the error. An empty array is a valid, empty list.
    if (!progress) return std::unexpected(std::move(progress).error());
    list.push_back(std::move(*progress));
  }
  return list;
}

std::expected<std::vector<std::string>, std::string> read_delivered_artifact_ids(
    std::string_view body) {
  const auto parsed = parse_answer(body);
  // Checking every element's type up front lets the later loop call get_ref without a throw.
  if (!parsed || !parsed->is_array() ||
      !std::all_of(parsed->begin(), parsed->end(), [](const Json& id) { return id.is_string(); })) {
    return std::unexpected("产物证据响应无效");
  }
  std::vector<std::string> ids;
  // 200 ids pass and 201 are refused. The ids keep the order and the duplicates of the answer,
  // unlike those of a progress entry.
  if (parsed->size() > 200) return std::unexpected("产物证据标识无效");
  for (const Json& id : *parsed) {
    if (!valid_artifact_id(id.get_ref<const std::string&>())) {
      return std::unexpected("产物证据标识无效");
    }
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::expected<ExistingArtifactDelivery, std::string> read_existing_artifact_delivery(
    std::string_view body) {
  static constexpr std::array<std::string_view, 5> kStatuses = {"READY", "UNAVAILABLE", "AMBIGUOUS",
                                                                "GENERATE_NEW", "NOT_REQUESTED"};
  const auto parsed = parse_answer(body);
  if (!parsed) return std::unexpected("已有成果核验响应无效");
  const auto requested = json::bool_at(*parsed, "requested");
  if (!requested) return std::unexpected("已有成果核验缺少请求状态");
  const std::string* status = json::string_at(*parsed, "status");
  if (status == nullptr) return std::unexpected("已有成果核验缺少状态");
  if (std::find(kStatuses.begin(), kStatuses.end(), *status) == kStatuses.end()) {
    return std::unexpected("已有成果核验状态无效");
  }
  const Json* artifacts = json::member_at(*parsed, "artifacts");
  if (artifacts == nullptr || !artifacts->is_array()) {
    return std::unexpected("已有成果核验缺少文件列表");
  }
  // The count is limited before anything is copied: 20 entries pass, 21 are refused.
  if (artifacts->size() > 20) return std::unexpected("已有成果候选超过上限");

  ExistingArtifactDelivery delivery{.requested = *requested, .status = *status, .artifacts = {}};
  for (const Json& entry : *artifacts) {
    const std::string* id = json::string_at(entry, "id");
    if (id == nullptr) return std::unexpected("已有成果缺少文件标识");
    const std::string* file_name = json::string_at(entry, "fileName");
    if (file_name == nullptr) return std::unexpected("已有成果缺少文件名");
    // The name limit counts bytes, not characters, and an empty name passes.
    if (!valid_artifact_id(*id) || file_name->size() > 4096) {
      return std::unexpected("已有成果文件标识或名称无效");
    }
    delivery.artifacts.push_back({.id = *id, .file_name = *file_name});
  }
  // Only READY is tied to the other members: it needs requested to be true and at least one
  // artifact. AMBIGUOUS with an empty list, for instance, is returned as it is.
  if (delivery.status == "READY" && (!delivery.requested || delivery.artifacts.empty())) {
    return std::unexpected("已有成果核验缺少有效证据");
  }
  return delivery;
}

}  // namespace dravon::control_plane
