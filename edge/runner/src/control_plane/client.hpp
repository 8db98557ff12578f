#pragma once

// The runner's whole conversation with the control plane for one tenant and runner: leases,
// attempt reports, sessions, execution status, approvals, human requests, guardrail decisions,
// delegation progress and artifact evidence.
//
// Identifiers placed in a path (tenant, runner, attempt, approval and human-request ids) must
// be non-empty and free of '/', '?', '#', '%', white space and control characters; a request
// with another identifier is not sent and fails as the transport fails a path it refuses
// ("CLI_HTTP_REQUEST_INVALID").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "control_plane/exchange.hpp"
#include "control_plane/failure.hpp"
#include "control_plane/records.hpp"
#include "lease/claim.hpp"

namespace dravon::control_plane {

// Success of a route that returns nothing, or its failure.
using Done = std::expected<void, CallFailure>;

// One request's identifiers, and its answer sorted by the route's table row (both defined in
// the client's source).
struct RouteTarget;
struct RouteOutcome;

class ControlPlaneClient {
 public:
  // Keeps a reference to the exchange, which must outlive the client. Checks nothing.
  ControlPlaneClient(const SecretExchange& exchange, std::string tenant_id, std::string runner_id);

  // The same client over a copy of its exchange (which shares its connections), owned with it:
  // for a request that may outlive this client and its exchange. Given a window, its requests
  // end by the window's end (see RequestWindow); else they keep what this client's exchange has.
  [[nodiscard]] std::shared_ptr<const ControlPlaneClient> standalone(
      std::shared_ptr<RequestWindow> window = nullptr) const;
  // The same, for calls a stop makes pointless: they end the moment `stop` (which must outlive
  // the client) is seen set, held ones included, and none is sent after it.
  [[nodiscard]] std::shared_ptr<const ControlPlaneClient> until_stopped(
      const std::atomic<bool>& stop) const;

  // Lease routes.
  // A lease, nothing when there is no work, or the failure. The wait is capped at 30 s.
  [[nodiscard]] std::expected<std::optional<ClaimedLease>, CallFailure> claim_wait(
      std::int64_t max_concurrent, const std::vector<std::string>& capabilities,
      std::uint64_t wait_millis) const;
  [[nodiscard]] Done start(std::string_view attempt_id, std::uint64_t fencing_token) const;
  [[nodiscard]] Done renew_checked(std::string_view attempt_id, std::uint64_t fencing_token,
                                   std::int64_t max_concurrent, bool keep_alive) const;
  [[nodiscard]] Done renew(std::string_view attempt_id, std::uint64_t fencing_token,
                           std::int64_t max_concurrent) const;
  // The answer is awaited no longer than `timeout`, when given, instead of the transport's own.
  [[nodiscard]] Done release(std::string_view attempt_id, std::uint64_t fencing_token,
                             std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  // Attempt reports.
  [[nodiscard]] Done report_event(std::string_view attempt_id, std::uint64_t fencing_token,
                                  std::string_view kind, std::string_view reason) const;
  [[nodiscard]] Done report_failure(std::string_view attempt_id, std::uint64_t fencing_token,
                                    std::string_view code, std::string_view message,
                                    std::optional<std::string_view> trace_id) const;
  [[nodiscard]] Done report_terminal_success(std::string_view attempt_id,
                                             std::uint64_t fencing_token,
                                             std::string_view summary) const;
  [[nodiscard]] Done report_terminal_failure(std::string_view attempt_id,
                                             std::uint64_t fencing_token, std::string_view code,
                                             std::string_view message) const;
  // Sends an already built terminal request body.
  [[nodiscard]] Done report_terminal(std::string_view attempt_id, std::string body) const;
  // The time-out applies only to a batch that holds a final response; the request ends within
  // `limit`, when given, whatever the batch holds.
  [[nodiscard]] Done report_messages(
      std::string_view attempt_id, std::uint64_t fencing_token, std::uint64_t batch_sequence,
      const std::vector<ExecutionMessage>& messages,
      std::optional<std::chrono::nanoseconds> timeout,
      std::optional<std::chrono::nanoseconds> limit = std::nullopt) const;
  // Whether the control plane accepted the usage without a price.
  [[nodiscard]] std::expected<bool, CallFailure> report_usage(std::string_view attempt_id,
                                                              std::uint64_t fencing_token,
                                                              std::string_view provider,
                                                              const UsageReport& usage) const;

  // Sessions, execution status, approvals and human requests.
  [[nodiscard]] Done pin_session(std::string_view attempt_id, std::uint64_t fencing_token,
                                 std::string_view provider, std::string_view protocol_version,
                                 std::string_view session_id,
                                 std::string_view working_directory) const;
  // The agent session to resume, or nothing for a new session.
  [[nodiscard]] std::expected<std::optional<std::string>, CallFailure> resolve_session(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view provider,
      std::string_view protocol_version, std::string_view working_directory) const;
  // False when the platform no longer wants the execution.
  [[nodiscard]] std::expected<bool, CallFailure> execution_active(
      std::string_view attempt_id, std::uint64_t fencing_token) const;
  [[nodiscard]] std::expected<std::string, CallFailure> request_approval(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view provider_action,
      std::string_view target, const std::optional<json::Json>& e10_fields) const;
  [[nodiscard]] std::expected<ApprovalDecision, CallFailure> poll_approval(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view approval_id) const;
  [[nodiscard]] Done consume_e10_approval(std::string_view attempt_id, std::uint64_t fencing_token,
                                          std::string_view approval_id,
                                          std::string_view target) const;
  [[nodiscard]] std::expected<bool, CallFailure> suspend_approval_wait(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view approval_id) const;
  [[nodiscard]] std::expected<std::string, CallFailure> request_human_input(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view kind,
      std::string_view prompt, std::string_view payload, std::string_view resume_mode) const;
  [[nodiscard]] std::expected<HumanRequestStatus, CallFailure> poll_human_input(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view request_id) const;
  [[nodiscard]] std::expected<bool, CallFailure> suspend_human_wait(
      std::string_view attempt_id, std::uint64_t fencing_token, std::string_view request_id) const;
  // The fencing token of the earlier attempt whose checkpoint to restore, or nothing.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, CallFailure> human_resume_workspace(
      std::string_view attempt_id, std::uint64_t fencing_token) const;

  // Guardrail, delegation and artifact evidence.
  [[nodiscard]] std::expected<RuntimeGuardrailAuthorization, CallFailure> authorize_guardrail(
      std::string_view attempt_id, std::uint64_t fencing_token,
      const RuntimeGuardrailAction& action) const;
  [[nodiscard]] std::expected<std::optional<DelegationHandoffEvidence>, CallFailure>
  delegation_handoff(std::string_view attempt_id, std::uint64_t fencing_token) const;
  [[nodiscard]] std::expected<std::vector<DelegationProgress>, CallFailure> delegation_progress(
      std::string_view attempt_id, std::uint64_t fencing_token) const;
  [[nodiscard]] std::expected<std::vector<std::string>, CallFailure> delivered_artifact_ids(
      std::string_view attempt_id, std::uint64_t fencing_token) const;
  [[nodiscard]] std::expected<ExistingArtifactDelivery, CallFailure> existing_artifact_delivery(
      std::string_view attempt_id, std::uint64_t fencing_token) const;

 private:
  // Whether the window of this client's exchange has ended: nothing more would be sent.
  [[nodiscard]] bool window_ended() const;
  // Sends one request of the route and sorts its answer as the route's table row says.
  [[nodiscard]] RouteOutcome send(
      Route route, const RouteTarget& target, std::optional<std::string> body,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  const SecretExchange& exchange_;
  std::string tenant_id_;
  std::string runner_id_;
};

}  // namespace dravon::control_plane
