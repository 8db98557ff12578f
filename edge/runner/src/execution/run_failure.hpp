#pragma once

#include <string>
#include <string_view>

// Every way an execution can fail ends as one RunFailure; the driver reports it or releases the
// lease, as its flag says.
namespace dravon::execution_loop {

struct RunFailure {
  std::string message;
  std::string code;
  bool reportable = true;

  // A failure the driver reports as the attempt's terminal failure.
  [[nodiscard]] static RunFailure create(std::string_view code, std::string_view message);
  // A failure after which the driver only releases the lease.
  [[nodiscard]] static RunFailure release(std::string_view code, std::string_view message);

  friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

// Stable codes of execution failures.
namespace codes {
inline constexpr std::string_view kControlPlaneUnavailable = "CONTROL_PLANE_UNAVAILABLE";
inline constexpr std::string_view kRunnerShutdown = "RUNNER_SHUTDOWN";
inline constexpr std::string_view kExecutionHardTimeout = "EXECUTION_HARD_TIMEOUT";
inline constexpr std::string_view kSecurityPolicyRejected = "SECURITY_POLICY_REJECTED";
inline constexpr std::string_view kRuntimeExecutableMissing = "RUNTIME_EXECUTABLE_MISSING";
inline constexpr std::string_view kRuntimePreparationFailed = "RUNTIME_PREPARATION_FAILED";
inline constexpr std::string_view kWorkspaceModelConfigurationRequired =
    "WORKSPACE_MODEL_CONFIGURATION_REQUIRED";
inline constexpr std::string_view kDevelopmentProviderUnsupported =
    "DEVELOPMENT_PROVIDER_UNSUPPORTED";
inline constexpr std::string_view kRepositoryCheckoutFailed = "REPOSITORY_CHECKOUT_FAILED";
inline constexpr std::string_view kWorkspacePathUnverifiable = "WORKSPACE_PATH_UNVERIFIABLE";
inline constexpr std::string_view kSquadSummaryToolDenied = "SQUAD_SUMMARY_TOOL_DENIED";
inline constexpr std::string_view kRuntimeGuardrailAuthorizationFailed =
    "RUNTIME_GUARDRAIL_AUTHORIZATION_FAILED";
inline constexpr std::string_view kExecutionSpecBindingInvalid = "EXECUTION_SPEC_BINDING_INVALID";
inline constexpr std::string_view kLocalCapabilityAuthorizationRequired =
    "LOCAL_CAPABILITY_AUTHORIZATION_REQUIRED";
inline constexpr std::string_view kLocalCapabilityEnforcementUnavailable =
    "LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE";
inline constexpr std::string_view kWorkspaceModelBindingInvalid = "WORKSPACE_MODEL_BINDING_INVALID";
inline constexpr std::string_view kProviderSessionBindingFailed = "PROVIDER_SESSION_BINDING_FAILED";
inline constexpr std::string_view kExecutionMessageInvalid = "EXECUTION_MESSAGE_INVALID";
inline constexpr std::string_view kTaskOutcomeUnconfirmed = "TASK_OUTCOME_UNCONFIRMED";

// Written by retry diagnostics: a step retried or deferred instead of ending the execution.
inline constexpr std::string_view kExecutionRenewRetry = "EXECUTION_RENEW_RETRY";
inline constexpr std::string_view kRuntimeGuardrailAuthorizationRetry =
    "RUNTIME_GUARDRAIL_AUTHORIZATION_RETRY";
inline constexpr std::string_view kRuntimeGuardrailRenewRetry = "RUNTIME_GUARDRAIL_RENEW_RETRY";
inline constexpr std::string_view kProviderSessionBindingRetry = "PROVIDER_SESSION_BINDING_RETRY";
inline constexpr std::string_view kDelegationProgressRetry = "DELEGATION_PROGRESS_RETRY";
inline constexpr std::string_view kExecutionMessageReportRetry = "EXECUTION_MESSAGE_REPORT_RETRY";
inline constexpr std::string_view kExecutionUsageReportRetry = "EXECUTION_USAGE_REPORT_RETRY";
inline constexpr std::string_view kExecutionUsageSpoolCleanup = "EXECUTION_USAGE_SPOOL_CLEANUP";
// The run's message spill stopped taking messages; what comes after waits in memory.
inline constexpr std::string_view kExecutionMessageSpillStopped = "EXECUTION_MESSAGE_SPILL_STOPPED";
inline constexpr std::string_view kExecutionCancelObservationRetry =
    "EXECUTION_CANCEL_OBSERVATION_RETRY";
inline constexpr std::string_view kExecutionTerminalReportRetry = "EXECUTION_TERMINAL_REPORT_RETRY";
}  // namespace codes

// The one-line JSON warning of a retried control-plane call, message redacted.
[[nodiscard]] std::string retry_diagnostic_line(std::string_view attempt_id, std::string_view code,
                                                std::string_view message);
// Writes that line and a line feed to standard error.
void retry_diagnostic(std::string_view attempt_id, std::string_view code, std::string message);

}  // namespace dravon::execution_loop
