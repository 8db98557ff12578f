#pragma once

// Records the runner sends to and reads from the control plane, and the strict readers of the
// answers of the routes that return one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "control_plane/failure.hpp"

namespace dravon::control_plane {

// One message of a batch; it carries no time (sent as "occurredAt":null).
struct ExecutionMessage {
  std::string_view kind;  // "FINAL_RESPONSE" marks the agent's final answer
  std::optional<std::string> tool;
  std::string content;
  // Which message of the process this is, given as it is queued (0: none); never sent. A message
  // queued later never shares it, whatever memory it takes over.
  std::uint64_t serial = 0;
};

inline constexpr std::string_view kFinalResponseKind = "FINAL_RESPONSE";
// The most characters of one message's content the platform takes.
inline constexpr std::size_t kMessageContentLimit = 8000;

// One usage observation, by the wire names of its fields.
struct UsageReport {
  std::string provider_event_id;
  std::string mode;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t elapsed_millis = 0;
  std::uint64_t observed_at_epoch_seconds = 0;
};

struct ApprovalDecision {
  std::string status;  // as sent
  std::string reason;  // at most 2000 characters; empty when not a string
  bool operator==(const ApprovalDecision&) const = default;
};

struct HumanRequestStatus {
  std::string status;  // as sent
  std::optional<std::string> response;
  std::string resume_mode;  // "RESUME_SESSION" when not given as a string
  bool operator==(const HumanRequestStatus&) const = default;
};

struct RuntimeGuardrailAction {
  std::string capability;
  std::string tool;
  bool registered_tool = false;
  std::string file_path;
  std::string file_operation;
  std::string network_target;
  std::string destination;
  std::vector<std::string> payload_parts;
  std::string source;
  std::string checkpoint;
  std::string content;

  // An action that names only a capability.
  [[nodiscard]] static RuntimeGuardrailAction capability_only(std::string name);
};

enum class GuardrailDecision : std::uint8_t { kAllow, kDeny, kApprovalRequired };

struct RuntimeGuardrailAuthorization {
  GuardrailDecision decision = GuardrailDecision::kDeny;
  std::uint64_t policy_version = 0;
  bool enforcing = false;
  std::string reason;
  std::string reason_code;
  json::Json reason_params;
  bool operator==(const RuntimeGuardrailAuthorization&) const = default;
};

struct DelegationHandoffEvidence {
  bool history_verified = false;
  std::uint64_t delegation_count = 0;  // 1 to 100
  std::uint64_t failed_count = 0;      // at most delegation_count
  bool operator==(const DelegationHandoffEvidence&) const = default;
};

// One delegated sub-execution. Lists of them compare element by element.
struct DelegationProgress {
  std::string delegation_id;
  std::optional<std::string> attempt_id;
  std::string state;
  std::string summary;
  std::optional<std::string> failure_code;
  std::vector<std::string> artifact_ids;  // sorted ascending
  bool operator==(const DelegationProgress&) const = default;
};

struct ExistingArtifact {
  std::string id;
  std::string file_name;
  bool operator==(const ExistingArtifact&) const = default;
};

struct ExistingArtifactDelivery {
  bool requested = false;
  std::string status;  // empty when the control plane has no such route
  std::vector<ExistingArtifact> artifacts;
  bool operator==(const ExistingArtifactDelivery&) const = default;
};

// Readers of 200 answers. A failure is the route's fixed text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_session_decision(
    std::string_view body);
[[nodiscard]] std::expected<bool, std::string> read_execution_status(std::string_view body);
[[nodiscard]] std::expected<std::string, std::string> read_approval_id(std::string_view body);
[[nodiscard]] std::expected<ApprovalDecision, std::string> read_approval_decision(
    std::string_view body);
[[nodiscard]] std::expected<bool, std::string> read_suspended(std::string_view body,
                                                              std::string_view invalid_text);
[[nodiscard]] std::expected<std::string, std::string> read_request_id(std::string_view body);
[[nodiscard]] std::expected<HumanRequestStatus, std::string> read_human_request_status(
    std::string_view body);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_source_fence(
    std::string_view body, std::uint64_t fencing_token);
[[nodiscard]] bool read_unpriced(std::string_view body);
[[nodiscard]] std::expected<RuntimeGuardrailAuthorization, std::string>
read_guardrail_authorization(std::string_view body);
[[nodiscard]] std::expected<std::optional<DelegationHandoffEvidence>, std::string>
read_delegation_handoff(std::string_view body);
[[nodiscard]] std::expected<std::vector<DelegationProgress>, std::string> read_delegation_progress(
    std::string_view body);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_delivered_artifact_ids(
    std::string_view body);
[[nodiscard]] std::expected<ExistingArtifactDelivery, std::string> read_existing_artifact_delivery(
    std::string_view body);

// 36 bytes of hexadecimal digits (either case) and hyphens, the hyphens anywhere.
[[nodiscard]] bool valid_artifact_id(std::string_view id);

}  // namespace dravon::control_plane
