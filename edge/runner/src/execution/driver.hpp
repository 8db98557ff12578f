#pragma once

// One claim slot of the runner: claim a work item, start it, keep its lease alive while the
// attempt runs, and settle whatever happened into one outcome for the daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control_plane/client.hpp"
#include "control_plane/exchange.hpp"
#include "execution/lease_keepalive.hpp"
#include "execution/run_failure.hpp"
#include "execution/running_attempts.hpp"
#include "execution/usage_spool.hpp"
#include "lease/attempt_manifest.hpp"
#include "lease/claim.hpp"
#include "sandbox/execution_gate.hpp"

namespace dravon::execution_loop {

// Whether a claim must be a V2 claim (its `specVersion` field), as the executor configured it.
inline constexpr std::uint8_t kV2Unset = 0;
inline constexpr std::uint8_t kV2Required = 1;
inline constexpr std::uint8_t kV2NotExpected = 2;

// What the daemon's executor lends the driver for one claim.
struct ExecutionEnvironment {
  std::string tenant_id;
  std::string control_plane_endpoint;
  std::filesystem::path workspaces_root;
  const lease::AttemptManifestVerifierFactory& verifier_factory;
  std::string git_program = "git";
  std::vector<std::string> capabilities;
  const sandbox::SandboxExecutionGate& execution_gate;
  // Whole seconds since 1970.
  std::function<std::uint64_t()> clock;
  // The runner's stop flag, set on SIGTERM and SIGINT.
  const std::atomic<bool>& stop;
  std::uint8_t v2_requirement = kV2Unset;
  // The worker's log: a run being given back says so, and why, when it begins, and a claim the stop
  // cut says so. Nothing when empty.
  std::function<void(std::string_view)> note;
  // Ended by the daemon as it begins to stop, a short grace on (kStoppingAnswerGrace): it ends the
  // claim request, the start confirmation and the idle replay still out then, and none is sent
  // after. Without one they follow the stop flag, which a request out looks at every so often.
  std::shared_ptr<control_plane::RequestWindow> stop_window = nullptr;
  // What the worker remembers of the attempts it settled and of those an earlier worker of its
  // installation left running (AttemptMemory::of_process for the worker). Without one only the
  // attempts running now are known.
  AttemptMemory* attempts = nullptr;
};

// The result of one claim for the daemon.
struct ExecutionOutcome {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Completed {
    std::string attempt_id;
    std::string message;
    bool success = false;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct HumanWaitPersisted {
    std::string attempt_id;
    friend bool operator==(const HumanWaitPersisted&, const HumanWaitPersisted&) = default;
  };
  // What the platform made of a run's release.
  enum class ReleaseAnswer : std::uint8_t {
    kNotSent,          // no release has gone out (yet)
    kTaken,            // the platform took the lease back
    kRefused,          // the platform answered with a refusal: the lease was no longer the runner's
    kLostThenRefused,  // an earlier try's answer was lost and a repeat was refused: the platform
                       // may have taken the lease back with the try whose answer was lost
    kUnanswered,  // no answer within the release's wait, or only busy ones: the work item stays
                  // leased until the platform's lease expires
  };
  struct Released {
    std::string attempt_id;
    std::string reason;
    ReleaseAnswer release = ReleaseAnswer::kNotSent;
    // The last try's failure text, when the release was not taken.
    std::string release_failure = {};
    friend bool operator==(const Released&, const Released&) = default;
  };

  std::variant<Idle, Completed, HumanWaitPersisted, Released> value;
  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

// What an attempt step borrows from the driver for the length of one attempt.
struct AttemptContext {
  const control_plane::ControlPlaneClient& client;
  const control_plane::ClaimedLease& claim;
  const ExecutionEnvironment& environment;
  const usage_spool::UsageSpool& spool;
  const LeaseKeepaliveState& keepalive;
};

// Runs a started attempt on the claim thread while the keep-alive renews its lease.
using AttemptStep =
    std::function<std::expected<ExecutionOutcome, RunFailure>(const AttemptContext&)>;

// How long a stopping runner waits for the platform to answer a release: the release has gone out
// by then, and the worker's own wait must hold a run's stop window and this (the platform takes a
// lease back on its own if the release is lost). A release that fails at once (a reset or closed
// connection, a busy answer) goes out again within what is left of it.
inline constexpr std::chrono::seconds kStoppingReleaseWait{2};
// How long a claim request or start confirmation still out when the runner stops may still bring
// its answer (a lease granted then is released): one already on its way is read, a long poll that
// has nothing does not hold the stop up.
inline constexpr std::chrono::milliseconds kStoppingAnswerGrace{100};
// The same for a runner that is not stopping: the time-out its release would have by itself.
inline constexpr std::chrono::seconds kReleaseWait{5};
// The pause between two tries of a release.
inline constexpr std::chrono::milliseconds kReleaseRetrySpacing{100};

// Texts the driver settles with.
inline constexpr std::string_view kStoppingAfterClaim = "daemon 正在关闭，已释放刚领取的执行";
inline constexpr std::string_view kKeepaliveThreadFailed = "无法启动独立续租线程";
inline constexpr std::string_view kReplayKeptPrefix = "用量补传保留待核对事实：";
// A claim still out when the stop came: whether the platform granted a lease with it is unknown.
inline constexpr std::string_view kClaimCutAtStop =
    "任务 Worker 停止时仍有一个认领请求在途，已中断；它可能领到的租约将在平台的租约到期时收回";
// A claim answer naming an attempt that runs here already: "<prefix><attempt>（租约令牌 <its
// fence>）已在本机运行（租约令牌 <the running run's fence>）<end>".
inline constexpr std::string_view kAlreadyRunningPrefix = "认领应答给出的执行 ";
inline constexpr std::string_view kAlreadyRunningEnd =
    "，未再次启动：同一执行的两次运行会共用其工作区并重复上报；本机运行中的执行照常继续";
// One naming an attempt settled here under that fence or a later one: "<prefix><attempt>（租约令牌
// <its fence>）已在本机结束（租约令牌 <the settled fence>）<end>".
inline constexpr std::string_view kAlreadySettledEnd =
    "，未再次启动：同一租约的再次运行会以已发送的用量事件 ID 和消息批次序号重复上报；"
    "平台以更高的租约令牌重新租出时照常运行";
// One naming an attempt an earlier worker of the installation was running when it ended: under a
// fence before that run's, "<prefix><attempt>（租约令牌 <its fence>）<earlier><that run's
// fence><earlier end>"; under that run's own fence the lease is released instead,
// "<prefix><attempt>（租约令牌 <fence>）<same fence>" followed by what became of the release.
inline constexpr std::string_view kEarlierWorkerRan = "曾由本机此前的任务 Worker 以租约令牌 ";
inline constexpr std::string_view kEarlierWorkerEnd =
    " 运行并随其中断，未再次启动：这一租约已不是最新的";
inline constexpr std::string_view kEarlierWorkerSameFence =
    "曾由本机此前的任务 Worker 以同一租约令牌运行并随其中断，未再次运行：再次运行会以已发送的用量"
    "事件 ID 和消息批次序号发送别的内容；已交还租约，由平台以更高的租约令牌重新租出";
// What the end line of a released run adds to its reason about the release.
inline constexpr std::string_view kReleaseTaken = "；平台已收回租约";
inline constexpr std::string_view kReleaseRefused = "；平台拒绝了租约释放：";
inline constexpr std::string_view kReleaseLostThenRefused =
    "；租约释放的应答丢失，重发被平台拒绝（平台可能已按先前的请求收回租约）：";
inline constexpr std::string_view kReleaseUnanswered = "；租约释放未获平台应答（";
inline constexpr std::string_view kReleaseUnansweredEnd = "），工作项保持租用直至平台的租约到期";

// Knobs that tests turn; the runner uses the defaults.
struct DriverSettings {
  KeepaliveTiming timing;
  // Retry lines of the keep-alive and the spool replay's notes; standard error when empty.
  DiagnosticSink lines;
};

// The released run's reason followed by what became of its release: whether the platform took the
// lease back, refused it (after losing an earlier try's answer, or not), or never answered (and
// why), for the run's end line.
[[nodiscard]] std::string released_reason(const ExecutionOutcome::Released& released);

// One claim: the outcome, or the claim request's failure text unchanged. The hook is called at
// most once, after the start was acknowledged and the keep-alive runs. A stop ends the claim
// request and the start confirmation still out: nothing is claimed then (idle, and the worker's log
// says a claim was cut), or the lease the claim granted is released. A stopping runner sends no
// claim. An answer naming an attempt that runs in this process already, or that the environment's
// memory has settled under its fence or a later one, is idle: nothing is sent for it, the hook is
// not called, and the worker's log names it. One naming the lease an earlier worker of the
// installation was running when it ended is idle too: that lease is released, nothing else is
// sent, and the log names it with what became of the release.
[[nodiscard]] std::expected<ExecutionOutcome, std::string> drive_claim(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, std::int64_t max_concurrent, std::uint64_t wait_millis,
    std::function<void()> claim_hook, const AttemptStep& attempt_step,
    const DriverSettings& settings = {});

}  // namespace dravon::execution_loop
