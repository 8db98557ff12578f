/*
 * Drives a claimed attempt through a fixed series of checks and preparations until an agent
 * process runs, then hands that process to the event pump. execute_started sets the order, and the
 * helpers above it are its steps, each returning a RunFailure that ends the start. Claim and
 * manifest are compared first, then the guardrail is asked, the executable detected, the workspace
 * prepared and filled, the session resolved and the agent launched. The workspace is the state the
 * middle steps share: each attaches its context to it before launch reads it. Between the longer
 * steps require_preparation_active is asked again, so a stop takes effect before the next one
 * begins.
 */
#include "execution/start.hpp"

#include <cstdlib>
#include <limits>
#include <variant>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "execution/artifact_delivery.hpp"
#include "execution/attempt_reports.hpp"
#include "execution/checkout.hpp"
#include "execution/guardrail_authorization.hpp"
#include "execution/lease_keepalive.hpp"
#include "execution/managed_dv_agent.hpp"
#include "execution/mcp_resolution.hpp"
#include "execution/task_prompt.hpp"
#include "lease/attempt_manifest.hpp"
#include "providers/requests.hpp"
#include "providers/text_rules.hpp"
#include "providers/trust.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::execution_loop {

namespace {

using providers::adapter::AdapterError;
using providers::adapter::AdapterErrorKind;
using providers::adapter::Detection;
using providers::adapter::ProviderAdapter;
using providers::adapter::ProviderConfig;
using providers::adapter::ProviderKind;
using providers::adapter::RunningProvider;
using providers::adapter::saturating_add;

// Reduces a provider name to lower-case ASCII letters without separators, so "DV_AGENT",
// "dv-agent" and "DvAgent" all become "dvagent". A text made only of "-" and "_" becomes empty.
std::string normalized_provider_name(std::string_view text) {
  std::string out;
  for (const char c : utf8::ascii_lower(text)) {
    if (c != '-' && c != '_') out += c;
  }
  return out;
}

// Returns a bare std::unexpected, which converts to std::expected of whatever value type the
// caller has, so one helper serves functions with different results.
std::unexpected<RunFailure> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(RunFailure::create(code, message));
}

// A call of the preparation that failed while the runner stops may have been ended by the stop:
// the run is given back rather than failed.
std::unexpected<RunFailure> refused_unless_stopping(const AttemptContext& attempt,
                                                    std::string_view code,
                                                    std::string_view message) {
  // The check runs only after a call has failed. When it reports the preparation as no longer
  // active, its failure replaces the call's own code and message; otherwise those are kept.
  if (auto active = require_preparation_active(attempt.keepalive, attempt.environment.stop);
      !active) {
    return std::unexpected(std::move(active.error()));
  }
  return refuse(code, message);
}

// The workspace refused by the sandbox, with what it said of the folder or knowledge file it
// refused, if anything.
std::unexpected<RunFailure> workspace_refusal(sandbox::SandboxError error,
                                              std::string_view detail) {
  std::string message = "工作区安全校验失败：" + std::string(sandbox::sandbox_error_name(error));
  if (!detail.empty()) message += "：" + std::string(detail);
  return refuse(codes::kSecurityPolicyRejected, message);
}

// The separator is placed by looking at the text built so far, not at the position: {"a", "b"}
// gives "a、b" with "、", while empty names at the front add no separator.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// The summary prefix is looked for in the brief as it arrived, the coordination brief in the text
// after a blank brief was replaced by the default instruction. The summary test comes first and
// wins when both match; no match leaves the mode unset.
std::optional<std::string_view> task_mode(std::string_view task_brief, std::string_view task_text) {
  if (task_brief.starts_with(kSquadSummaryBriefPrefix)) return kSquadLeaderSummaryMode;
  if (is_squad_leader_coordination_brief(task_text)) return kSquadLeaderCoordinationMode;
  return std::nullopt;
}

// The view borrows the optional's string, so it may be used only while that optional lives
// unchanged. The callers here pass fields of the claim, which outlives the start.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The guardrail's first answer decides whether the policy is enforcing; the others only need
// to allow.
std::expected<bool, RunFailure> preauthorize(const AttemptContext& attempt,
                                             const control_plane::ControlPlaneClient& preparing,
                                             const lease::SignedAttemptManifest& manifest,
                                             GuardrailClock& clock) {
  // Set by the first answer and then left alone: answers of true, false, false give true. A
  // refusal at any position returns at once, so the later actions are not asked about.
  std::optional<bool> enforcing;
  for (const auto& action :
       preauthorization_actions(attempt.claim.task_brief, manifest.network_hosts)) {
    auto answer =
        authorize_runtime(preparing, attempt.claim, action, attempt.environment.stop, clock);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!enforcing) enforcing = answer->enforcing;
  }
  // With no action to ask about there is no answer either, and the policy counts as not enforcing.
  return enforcing.value_or(false);
}

// The restored wait's source fencing token, when the brief names a persisted wait.
std::expected<std::optional<std::uint64_t>, RunFailure> restore_persisted_wait(
    const AttemptContext& attempt, const control_plane::ControlPlaneClient& preparing,
    const sandbox::PreparedWorkspace& workspace, const DiagnosticSink& lines) {
  // The markers are searched anywhere in the raw brief, not only at its start. Without one the
  // platform is not asked at all, and the empty result later tells the development context that no
  // earlier fence exists.
  const std::string& brief = attempt.claim.task_brief;
  if (brief.find(kHumanWaitMarker) == std::string::npos &&
      brief.find(kApprovalWaitMarker) == std::string::npos) {
    return std::nullopt;
  }
  auto source =
      preparing.human_resume_workspace(attempt.claim.attempt_id, attempt.claim.fencing_token);
  if (!source) {
    return refused_unless_stopping(attempt, codes::kControlPlaneUnavailable, source.error().text);
  }
  // The call succeeded but named no wait, although the brief says there is one. The start fails
  // here, since going on would run the agent in a workspace that was never restored.
  if (!*source) return refuse(codes::kRuntimePreparationFailed, "缺少已确认的人工等待检查点");
  const auto restored = workspace.restore_human_checkpoint(**source);
  if (!restored) {
    return refuse(codes::kRuntimePreparationFailed,
                  std::string("人工等待工作区恢复失败，未重新执行业务：") +
                      std::string(sandbox::sandbox_error_name(restored.error())));
  }
  // What an agent had mounted into the checkpoint is left out; the run goes on without it.
  if (!restored->left_out_mount_points.empty()) {
    write_diagnostic_line(lines,
                          sandbox::checkpoint_restore_line(attempt.claim.attempt_id, *restored));
  }
  return *source;
}

// Runs only for the platform's own agent. It refuses a claim without a workspace model, and
// execute_started relies on that when it later reads claim.workspace_model without testing it.
std::expected<void, RunFailure> attach_workspace_model(const AttemptContext& attempt,
                                                       sandbox::PreparedWorkspace& workspace,
                                                       sandbox::ManagedExecutionContext context) {
  const auto& claim = attempt.claim;
  if (!claim.workspace_model) {
    return refuse(codes::kWorkspaceModelConfigurationRequired,
                  "Dravon Agent 需要使用工作区模型网关，但服务端未下发可用模型。"
                  "请在工作区模型设置中启用至少一个聊天模型后重试。");
  }
  const auto& model = *claim.workspace_model;
  // The claim's own level wins unless it is absent or blank; then the model's reasoning effort is
  // taken. Either is trimmed and lower-cased: " High " becomes "high", and a level of two spaces
  // falls back to the model's value.
  const std::string thinking = utf8::ascii_lower(
      utf8::trim(claim.agent_thinking_level && !utf8::trim(*claim.agent_thinking_level).empty()
                     ? std::string_view(*claim.agent_thinking_level)
                     : std::string_view(model.reasoning_effort)));
  const sandbox::WorkspaceModelContext gateway{
      .endpoint = attempt.environment.control_plane_endpoint,
      .task_token = claim.one_time_secret_envelope,
      .tenant_id = attempt.environment.tenant_id,
      .workspace_id = claim.workspace_id,
      .model_provider = model.provider,
      .model_id = model.model,
      .model_profile = model.profile,
      .reasoning_effort = thinking,
      .context_window_tokens = model.context_window_tokens,
      .auto_compact = model.auto_compact,
      .auto_compact_threshold_percent = model.auto_compact_threshold_percent};
  if (!workspace.attach_workspace_model_context(gateway, std::move(context))) {
    return refuse(codes::kSecurityPolicyRejected, "工作区模型网关上下文无效");
  }
  return {};
}

// Builds the development context from the claim, adds the host's database configuration and
// attaches the result to the workspace. The order matters because the finished context is moved in
// at the end. It takes the place of a repository checkout for claims that carry development input.
std::expected<void, RunFailure> attach_development_input(
    const AttemptContext& attempt, sandbox::PreparedWorkspace& workspace, bool dv_agent_claim,
    std::optional<std::uint64_t> source_fence) {
  const auto& claim = attempt.claim;
  if (!dv_agent_claim) {
    return refuse(codes::kDevelopmentProviderUnsupported,
                  "当前开发输入仅支持具备恢复协议的 Dravon Agent");
  }
  // Missing optional ids are passed as empty strings, so context() has to judge them; its error
  // text becomes the refusal's message.
  auto context = claim.development->context(
      claim.work_item_id.value_or(""), claim.attempt_id, claim.fencing_token,
      claim.local_capability_authorization_digest.value_or(""), source_fence);
  if (!context) return refuse(codes::kSecurityPolicyRejected, context.error());
  std::optional<std::filesystem::path> configuration;
  // The name is copied into a std::string because getenv needs a terminating null, which a
  // string_view does not promise. An unset variable leaves the configuration absent, while one set
  // to nothing yields a present but empty path.
  if (const char* value = std::getenv(std::string(kDevelopmentDatabaseConfigVariable).c_str())) {
    configuration = std::filesystem::path(value);
  }
  auto attached = development_input::attach_host_database_configuration(
      *context, configuration, attempt.environment.workspaces_root);
  if (!attached) return refuse(codes::kSecurityPolicyRejected, attached.error());
  if (!workspace.attach_development_context(std::move(*attached))) {
    return refuse(codes::kSecurityPolicyRejected, "开发上下文重复注入");
  }
  return {};
}

// Whether a delivery block joins the prompt, and the block of files delivered earlier.
struct ArtifactPromptPart {
  bool delivery_required = false;
  std::string existing_block;
};

std::expected<ArtifactPromptPart, RunFailure> artifact_prompt_part(
    const AttemptContext& attempt, const control_plane::ControlPlaneClient& preparing) {
  auto delivery =
      preparing.existing_artifact_delivery(attempt.claim.attempt_id, attempt.claim.fencing_token);
  if (!delivery) {
    // A stop that ended the call is reported first, as in refused_unless_stopping. That helper is
    // not used because the failure here is built by artifact_evidence_failure, which takes no code
    // from this function.
    DRAVON_TRY_VOID(require_preparation_active(attempt.keepalive, attempt.environment.stop));
    return std::unexpected(artifact_evidence_failure(delivery.error().text));
  }
  return ArtifactPromptPart{artifact_delivery_required(attempt.claim.task_brief, *delivery),
                            existing_artifact_prompt(*delivery)};
}

// Takes two times in seconds and returns the milliseconds between them: a deadline of 1000 at time
// 940 gives 60000. A deadline reached or passed gives zero; without that test the unsigned
// subtraction would wrap to a huge limit.
std::chrono::milliseconds checkout_time_left(std::uint64_t deadline, std::uint64_t now) {
  if (deadline <= now) return std::chrono::milliseconds::zero();
  const std::uint64_t seconds = deadline - now;
  // The largest number of seconds that can still be multiplied by 1000 within a signed 64-bit
  // integer. Larger differences are cut to it rather than overflowing.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) *
                                   1000);
}

// The started agent: its run, or why the adapter refused it. The request's time limit is the
// attempt's remaining time, except for the platform's own agent, which has none.
struct LaunchPlan {
  // Chooses the path in launch: an id resumes that session, none starts a new one.
  std::optional<std::string> session_id;
  // A new session always gets this text. A resumed one gets it only behind a wait instruction,
  // when the brief carries a wait marker.
  std::string prompt;
  ProviderConfig config;
  Detection detection;
  // Deadline minus the clock reading taken just before launch, at least 1 because execute_started
  // refuses a deadline already reached.
  std::uint64_t remaining_seconds = 0;
  bool dv_agent_claim = false;
};

// Takes the plan by value and moves its parts into the request, so the caller's own configuration
// and detection stay usable for the pump. An invalid request and an adapter's refusal are told
// apart: the second goes through provider_preparation_failure, which may release the run instead
// of failing it.
std::expected<std::unique_ptr<RunningProvider>, RunFailure> launch(
    const ProviderAdapter& adapter, const AttemptContext& attempt,
    const sandbox::PreparedWorkspace& workspace, LaunchPlan plan) {
  const auto& claim = attempt.claim;
  // Capped at 172800 seconds, two days, before the cast to a signed count. A deadline ten days
  // away (864000 seconds) therefore still gives the process a limit of two days.
  const std::chrono::seconds remaining(
      static_cast<std::int64_t>(std::min<std::uint64_t>(plan.remaining_seconds, 86400 * 2)));
  if (plan.session_id) {
    auto request = providers::adapter::ResumeRequest::create(claim.attempt_id, *plan.session_id,
                                                             std::move(plan.config),
                                                             std::move(plan.detection), workspace);
    if (!request) {
      return refuse(codes::kRuntimePreparationFailed, "恢复请求无效：" + request.error().text());
    }
    // Only a run restored from a persisted wait is given a new prompt on resume. Without a marker
    // the request stays as ResumeRequest::create made it, and plan.prompt is not used.
    if (auto prompt = human_checkpoint_resume_prompt(claim.task_brief, plan.prompt)) {
      request = std::move(*request).with_resume_prompt(std::move(*prompt));
    }
    request = plan.dv_agent_claim ? std::move(*request).without_timeout()
                                  : std::move(*request).with_timeout(remaining);
    auto run = adapter.resume(std::move(*request));
    if (!run)
      return std::unexpected(provider_preparation_failure("提供商会话恢复失败", run.error()));
    return std::move(*run);
  }
  auto request = providers::adapter::StartRequest::create(claim.attempt_id, std::move(plan.prompt),
                                                          std::move(plan.config),
                                                          std::move(plan.detection), workspace);
  if (!request) {
    return refuse(codes::kRuntimePreparationFailed, "启动请求无效：" + request.error().text());
  }
  request = plan.dv_agent_claim ? std::move(*request).without_timeout()
                                : std::move(*request).with_timeout(remaining);
  auto run = adapter.start(std::move(*request));
  if (!run) return std::unexpected(provider_preparation_failure("提供商进程启动失败", run.error()));
  return std::move(*run);
}

}  // namespace

// Only two pairings are refused: V2 required with another claim, and V2 not expected with a V2
// claim. Any other requirement value passes both tests, whatever the claim is.
std::expected<void, RunFailure> required_spec_version_preflight(std::uint8_t requirement,
                                                                bool claim_is_v2) {
  // The message says what arrived, so the two mismatches read differently.
  if (requirement == kV2Required && !claim_is_v2) {
    return refuse(codes::kSecurityPolicyRejected, kV1ClaimUnderV2);
  }
  if (requirement == kV2NotExpected && claim_is_v2) {
    return refuse(codes::kSecurityPolicyRejected, kV2ClaimNotExpected);
  }
  return {};
}

// The returned pointer is borrowed from the list, which must outlive its use. List order decides
// if two kinds share a normalized name.
const ProviderAdapter* select_adapter(const ProviderAdapters& adapters, std::string_view provider) {
  const std::string wanted = normalized_provider_name(provider);
  // Tested after normalizing, so a provider text of "-" is refused just like an empty one.
  if (wanted.empty()) return nullptr;
  for (const auto& adapter : adapters) {
    const auto& names = providers::adapter::provider_kind_names(adapter->kind());
    if (normalized_provider_name(names.upper_name) == wanted) return adapter.get();
  }
  return nullptr;
}

// The default answers true, so a kind added to the enumeration counts as able to ask unless it is
// listed here. execute_started uses the answer to keep the listed kinds from starting under an
// enforcing policy.
bool confirms_actions_before_running(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kCursorAgent:
    case ProviderKind::kOpenCode:
    case ProviderKind::kPi:
    case ProviderKind::kAntigravity:
      return false;
    default:
      return true;
  }
}

// execute_started calls this for its check alone and drops the label. Success proves that the
// detection has a path and that it is valid UTF-8, which is what allows the path to be
// dereferenced later when the workspace is prepared.
std::expected<std::string, RunFailure> trusted_tool_version(const Detection& detection,
                                                            std::string_view provider) {
  if (!detection.path || !utf8::is_valid(detection.path->string())) {
    return refuse(codes::kRuntimeExecutableMissing, std::string(provider) + " 可执行文件路径无效");
  }
  return detection.path->string() + "@" + detection.version.value_or("unknown");
}

// Maps the adapter's error kind to the run's failure code. A boundary error keeps the code the
// adapter gave it, a provenance error gets its own, and the rest share the general preparation
// code. Only an executable that changed since detection gives the run back; every other case fails
// it.
RunFailure provider_preparation_failure(std::string_view stage, const AdapterError& error) {
  const std::string prefix = std::string(stage) + "：";
  switch (error.kind) {
    case AdapterErrorKind::kWorkspaceProvenance:
      return RunFailure::create(codes::kWorkspacePathUnverifiable, prefix + error.message);
    case AdapterErrorKind::kLocalCapabilityBoundary:
      return RunFailure::create(error.code, prefix + error.message);
    case AdapterErrorKind::kInvalidConfig:
      // The agent's file changed or went away under a pending claim (an update, a removal): the
      // work item did nothing wrong. It goes back for another attempt, whose claim detects the file
      // again.
      if (providers::adapter::executable_changed_since_detection(error)) {
        return RunFailure::release(codes::kRuntimePreparationFailed, prefix + error.text());
      }
      return RunFailure::create(codes::kRuntimePreparationFailed, prefix + error.text());
    default:
      return RunFailure::create(codes::kRuntimePreparationFailed, prefix + error.text());
  }
}

// The approval marker is looked for first, so a brief with both markers gets the approval wording.
// The instruction goes before the task prompt, parted from it by a blank line.
std::optional<std::string> human_checkpoint_resume_prompt(std::string_view task_brief,
                                                          std::string_view task_prompt) {
  if (task_brief.find(kApprovalWaitMarker) != std::string_view::npos) {
    return "请从已保存的审批工具继续，使用原工具参数并保留所有已完成操作。\n\n" +
           std::string(task_prompt);
  }
  if (task_brief.find(kHumanWaitMarker) != std::string_view::npos) {
    return "请从人工等待处继续，保留已完成操作，根据用户本轮回复继续任务，并遵守原有执行权限与工具"
           "边界。\n\n" +
           std::string(task_prompt);
  }
  return std::nullopt;
}

// Steps are ordered so that a claim can be refused before anything is prepared on disk for it. A
// failure returned from here is either a failed run or one released for another attempt; the
// RunFailure itself says which.
std::expected<ExecutionOutcome, RunFailure> execute_started(
    const AttemptContext& attempt, const ProviderAdapters& adapters,
    const providers::adapter::DetectionContext& detection_context, const PumpSettings& settings) {
  const auto& claim = attempt.claim;
  const auto& environment = attempt.environment;
  // The preparation's calls end the moment the runner stops, held ones included.
  const std::shared_ptr<const control_plane::ControlPlaneClient> preparing =
      attempt.client.until_stopped(environment.stop);
  // This clock serves the guardrail calls only. Deadlines are compared with environment.clock(),
  // which counts in epoch seconds.
  GuardrailClock& clock = settings.clock != nullptr ? *settings.clock : steady_guardrail_clock();
  // An exact comparison, unlike the loose one in select_adapter: "dv-agent" gives false here, so
  // such a run keeps a time limit and takes its model from agent_model.
  const bool dv_agent_claim = claim.provider == kDvAgentProvider;

  DRAVON_TRY_VOID(require_preparation_active(attempt.keepalive, environment.stop));
  DRAVON_TRY_VOID(required_spec_version_preflight(environment.v2_requirement, claim.spec_v2));
  // Kept until the MCP servers are resolved, because binding the seed needs both. Judging the
  // claim this early refuses a bad one before any guardrail call.
  auto preflight = DRAVON_TRY(managed_dv_agent_preflight(claim));

  auto manifest = lease::SignedAttemptManifest::parse_wire(claim.signed_manifest);
  if (!manifest) return refuse(codes::kSecurityPolicyRejected, "执行清单格式无效");
  const std::optional<std::string> development_digest =
      claim.development ? std::optional(claim.development->digest()) : std::nullopt;
  // Compares two optionals: both absent agree, both present must hold the same digest, and a
  // digest on one side only is a mismatch. Development input therefore cannot be added to or
  // dropped from a claim without the manifest saying so.
  if (development_digest != manifest->development_input_digest) {
    return refuse(codes::kSecurityPolicyRejected, "开发输入与签名清单不一致");
  }
  // Both values must match: a manifest for fence 6 under a lease with fence 7 is refused even when
  // the attempt id is the same.
  if (manifest->attempt_id != claim.attempt_id || manifest->fencing_token != claim.fencing_token) {
    return refuse(codes::kSecurityPolicyRejected, "执行清单与租约不一致");
  }

  // A brief of nothing but white space is replaced by the default instruction. The prompt uses
  // this text, while the wait markers are still searched in the raw brief.
  const std::string task_text(utf8::trim(claim.task_brief).empty() ? kDefaultTaskInstruction
                                                                   : claim.task_brief);
  const bool enforcing = DRAVON_TRY(preauthorize(attempt, *preparing, *manifest, clock));
  DRAVON_TRY_VOID(require_preparation_active(attempt.keepalive, environment.stop));

  const ProviderAdapter* adapter = select_adapter(adapters, claim.provider);
  if (adapter == nullptr) {
    return refuse(codes::kRuntimeExecutableMissing, "Runner 不支持提供商 " + claim.provider);
  }
  // Comes before detection, so an agent that cannot ask first is refused without its executable
  // being looked at.
  if (enforcing && !confirms_actions_before_running(adapter->kind())) {
    return refuse(
        codes::kSecurityPolicyRejected,
        "提供商 " + claim.provider + " 不支持动作执行前的安全围栏确认，强制策略下已拒绝启动");
  }
  Detection detection = adapter->detect(detection_context);
  // An agent removed since the heartbeat that offered it: the work item is not at fault and goes
  // back unrun; the worker's next judgement of its inventory no longer offers the agent.
  if (const auto gone = providers::adapter::executable_gone_since_detection(detection)) {
    return std::unexpected(RunFailure::release(codes::kRuntimePreparationFailed, gone->message));
  }
  if (!detection.available) {
    return refuse(codes::kRuntimeExecutableMissing,
                  "本机未发现可用的 " + claim.provider + " 可执行文件（受信目录中发现：" +
                      joined(detection_context.discovered_names(), "、") + "）");
  }
  (void)DRAVON_TRY(trusted_tool_version(detection, claim.provider));
  // One reading serves the verifier, the default deadline and the workspace preparation, so they
  // agree on the time. The checkout and the launch read the clock again, because by then time has
  // passed.
  const std::uint64_t now = environment.clock();

  auto binding =
      lease::ExecutionBinding::create(manifest->tenant_id, manifest->run_id, manifest->attempt_id);
  if (!binding) return refuse(codes::kSecurityPolicyRejected, "执行绑定无效");
  auto verifier = environment.verifier_factory.create(*binding, now);
  if (!verifier) return refuse(codes::kSecurityPolicyRejected, verifier.error());
  const sandbox::Sandbox sandbox(environment.workspaces_root, {manifest->repository},
                                 manifest->network_hosts, std::move(*verifier));
  // Without a deadline in the manifest the attempt gets 1800 seconds from now: at time 1000 it
  // ends at 2800. The addition saturates instead of wrapping. claim_has_deadline tells the pump
  // which of the two it was given.
  const std::uint64_t deadline =
      manifest->deadline_at_epoch_seconds.value_or(saturating_add(now, kDefaultAttemptSeconds));
  const bool claim_has_deadline = manifest->deadline_at_epoch_seconds.has_value();
  const std::string working_directory = manifest->relative_path.string();
  if (!utf8::is_valid(working_directory)) {
    return refuse(codes::kSecurityPolicyRejected, "会话工作目录不是有效 UTF-8");
  }
  // Copied, like the deadline and working directory above, because the manifest is moved into the
  // sandbox call below and must not be read afterwards.
  const std::string repository = manifest->repository;
  // git clones only into an empty folder: the knowledge files are judged with the workspace and
  // written once the clone is there.
  const bool cloned = !claim.development && !repository.empty();
  // The gate judges the executable itself; the version label is only the detection's record.
  std::string refusal_detail;
  auto prepared = sandbox.prepare_with_knowledge(
      *std::move(manifest), *binding, environment.execution_gate, detection.path->string(), now,
      claim.knowledge, cloned ? sandbox::KnowledgeWriting::kLater : sandbox::KnowledgeWriting::kNow,
      &refusal_detail);
  if (!prepared) return workspace_refusal(prepared.error(), refusal_detail);
  sandbox::PreparedWorkspace& workspace = *prepared;

  const std::optional<std::uint64_t> source_fence =
      DRAVON_TRY(restore_persisted_wait(attempt, *preparing, workspace, settings.lines));
  const sandbox::TaskContext task{.endpoint = environment.control_plane_endpoint,
                                  .task_token = claim.one_time_secret_envelope,
                                  .tenant_id = environment.tenant_id,
                                  .workspace_id = claim.workspace_id,
                                  .agent_id = optional_view(claim.worker_id),
                                  .task_id = claim.attempt_id,
                                  .work_item_id = optional_view(claim.work_item_id),
                                  .task_mode = task_mode(claim.task_brief, task_text)};
  if (!workspace.attach_task_context(task)) {
    return refuse(codes::kSecurityPolicyRejected, "任务级临时凭据或执行身份无效");
  }
  // Read by the binding of the managed agent first and moved into the provider configuration
  // later. Moving it earlier would bind the agent to an emptied list.
  auto servers = resolve_mcp_servers(claim);
  if (!servers) {
    return refuse(codes::kRuntimePreparationFailed,
                  "MCP 冻结快照无法解析：" + servers.error().text());
  }
  // Only a claim of the platform's own agent (exactly "DV_AGENT") is bound and gets a model.
  if (!std::holds_alternative<NotManagedDvAgent>(preflight)) {
    // Stays empty when the preflight holds neither NotManagedDvAgent nor a seed. bind is called
    // all the same, so the agent still gets its context and its workspace model.
    std::optional<ManagedDvAgentSeed> seed;
    if (auto* managed = std::get_if<ManagedDvAgentSeed>(&preflight)) seed = std::move(*managed);
    auto context = DRAVON_TRY(ManagedDvAgentSeed::bind(std::move(seed), *servers));
    DRAVON_TRY_VOID(attach_workspace_model(attempt, workspace, std::move(context)));
  }
  DRAVON_TRY_VOID(require_preparation_active(attempt.keepalive, environment.stop));

  // Development input and a checkout exclude each other. An empty repository name still reaches
  // checkout_repository, but then counts as not cloned, so its knowledge files were already
  // written during preparation.
  if (claim.development) {
    DRAVON_TRY_VOID(attach_development_input(attempt, workspace, dv_agent_claim, source_fence));
  } else if (auto checkout =
                 checkout_repository(environment.git_program, repository, workspace.directory_fd(),
                                     checkout_time_left(deadline, environment.clock()));
             !checkout) {
    return refuse(codes::kRepositoryCheckoutFailed, checkout.error());
  }
  // Must stay the same condition that chose kLater above. Together they write the knowledge files
  // exactly once: during preparation, or here after the clone.
  if (cloned) {
    std::string knowledge_refusal;
    if (auto written = workspace.write_knowledge(claim.knowledge, &knowledge_refusal); !written) {
      return workspace_refusal(written.error(), knowledge_refusal);
    }
  }

  // The steps before this can take long, the checkout above all. A lease that can no longer be
  // renewed ends the start here, before an agent is launched under it.
  if (auto renewed = preparing->renew(claim.attempt_id, claim.fencing_token, 1); !renewed) {
    return refused_unless_stopping(attempt, codes::kControlPlaneUnavailable, renewed.error().text);
  }
  const ArtifactPromptPart artifacts = DRAVON_TRY(artifact_prompt_part(attempt, *preparing));
  const std::string prompt =
      task_prompt(task_text, optional_view(claim.worker_id), claim.agent_instructions,
                  optional_view(claim.agent_thinking_level), artifacts.delivery_required) +
      artifacts.existing_block;

  // Read afresh since the preparation used up part of the time. With a deadline of 2800, a reading
  // of 2800 is refused and one of 2790 leaves the agent 10 seconds. The check also keeps the later
  // unsigned subtraction from wrapping.
  const std::uint64_t launch_now = environment.clock();
  if (deadline <= launch_now) {
    return refuse(codes::kExecutionHardTimeout, "执行在提供商启动前已到统一截止时间");
  }
  const std::string protocol_version(adapter->session_protocol_version());
  // The answer has two layers: an error means the call failed, while success with no id inside
  // means there is no session to resume and a new one is started.
  auto session = preparing->resolve_session(claim.attempt_id, claim.fencing_token, claim.provider,
                                            protocol_version, working_directory);
  if (!session) {
    return refused_unless_stopping(attempt, codes::kControlPlaneUnavailable, session.error().text);
  }
  // The unchecked access is sound because attach_workspace_model has already refused such a claim
  // without a model. Other agents use the claim's model or "default".
  const std::string model =
      dv_agent_claim ? claim.workspace_model->model : claim.agent_model.value_or("default");
  // Each step runs only while the configuration is still valid, so the first error survives to the
  // single check below.
  auto config = ProviderConfig::create(model, std::nullopt);
  if (config) config = std::move(*config).with_agent_max_steps(claim.agent_max_steps);
  if (config) config = std::move(*config).with_mcp_servers(std::move(*servers));
  if (!config) {
    return refuse(codes::kRuntimePreparationFailed, "提供商配置无效：" + config.error().text());
  }
  // The last point at which the start can be given up with no agent process to cancel.
  DRAVON_TRY_VOID(require_preparation_active(attempt.keepalive, environment.stop));

  const bool resumed = session->has_value();
  // The configuration and detection are copied into the plan, because the originals are moved into
  // the pump's inputs further down.
  std::unique_ptr<RunningProvider> run = DRAVON_TRY(launch(
      *adapter, attempt, workspace,
      LaunchPlan{*session, prompt, *config, detection, deadline - launch_now, dv_agent_claim}));
  // A stop may have come while the agent was starting. The process exists by now, so it is
  // cancelled before the failure is returned.
  if (auto active = require_preparation_active(attempt.keepalive, environment.stop); !active) {
    (void)adapter->cancel(*run);
    return std::unexpected(std::move(active.error()));
  }
  // Sent only once the process runs, with a reason telling a resumed session from a new one. It
  // still uses the preparation's client, so a stop ends this call too.
  if (auto reported = preparing->report_event(claim.attempt_id, claim.fencing_token, "STARTED",
                                              resumed ? kResumedReason : kStartedReason);
      !reported) {
    return refused_unless_stopping(attempt, codes::kControlPlaneUnavailable, reported.error().text);
  }

  // The pump gets attempt.client, not the preparation's client, whose calls end when the runner
  // stops. The inputs refer to the local run, since a unique_ptr cannot be copied, so it must
  // outlive them; it does, because pump finishes before this function returns.
  PumpInputs inputs{.client = attempt.client,
                    .claim = claim,
                    .adapter = *adapter,
                    .run = run,
                    .config = std::move(*config),
                    .detection = std::move(detection),
                    .workspace = std::move(workspace),
                    .deadline = deadline,
                    .claim_has_deadline = claim_has_deadline,
                    .provider = claim.provider,
                    .model = model,
                    .protocol_version = protocol_version,
                    .working_directory = working_directory,
                    .stop = environment.stop,
                    .spool = attempt.spool,
                    .keepalive = attempt.keepalive,
                    .note = environment.note};
  return pump(inputs, settings);
}

}  // namespace dravon::execution_loop
