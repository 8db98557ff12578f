/*
 * Asks the control plane whether a run's actions are allowed, and keeps asking through temporary
 * failures until an answer, a lasting failure, a stop or a lease that can no longer be counted on
 * ends the wait. One part builds the actions that follow from the task text and the network hosts;
 * another turns a tool check into actions and puts them through the authorization loop one by one.
 * Waits between tries come from a hash of the attempt id and the try number, so they vary between
 * attempts yet repeat exactly for the same input. Time is read and slept through a clock the
 * caller passes in.
 */
#include "execution/guardrail_authorization.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/utf8.hpp"
#include "execution/action_classification.hpp"

namespace dravon::execution_loop {
namespace {

using control_plane::CallFailure;
using control_plane::CallFailureKind;
using control_plane::GuardrailDecision;
using control_plane::RuntimeGuardrailAction;
using std::chrono::milliseconds;

// Monotonic time keeps the renewal spacing and the lease window right when the wall clock is set
// forward or back.
class SteadyGuardrailClock final : public GuardrailClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The word enters v3 before the round and v0 after it; swapping the two changes every hash and
  // with it the retry delays.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Takes at most 8 bytes, since a ninth would shift by 64. Bytes 01 02 give 0x0201, and no bytes
// give 0. The cast through unsigned char keeps a byte of 0x80 or more from sign-extending over the
// higher ones.
std::uint64_t little_endian_word(std::string_view bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return word;
}

// The cast drops fractions, so 24.9 s counts as 24 and has not passed; the window ends at 25 s.
bool renewal_window_passed(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) > std::chrono::seconds(24);
}

}  // namespace

GuardrailClock& steady_guardrail_clock() {
  static SteadyGuardrailClock clock;
  return clock;
}

std::uint64_t siphash13(std::string_view bytes) {
  SipState state;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    state.compress(little_endian_word(bytes.substr(at, 8)));
  }
  // The last word holds the 0 to 7 leftover bytes, with the low byte of the length on top, where
  // the leftovers cannot reach. For 13 bytes, 8 go through the loop, 5 land here and the top byte
  // is 13. It is added even when nothing is left over.
  state.compress(little_endian_word(bytes.substr(whole)) |
                 (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// Doubles from 250 ms up to n = 3, adds 0 to 250 ms and caps the sum: n = 0 gives 250 to 500 ms, n
// = 2 gives 1000 to 1250 ms, and from n = 3 on it is 2000 ms whatever the jitter.
milliseconds runtime_guardrail_retry_delay(std::string_view attempt_id, std::uint32_t n) {
  const milliseconds base = milliseconds(250) * (1 << std::min<std::uint32_t>(n, 3));
  std::string message(attempt_id);
  message.push_back(static_cast<char>(0xFF));
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  const milliseconds jitter(siphash13(message) % 251);
  return std::min(base + jitter, milliseconds(2000));
}

RunFailure runtime_guardrail_failure(const CallFailure& failure) {
  return RunFailure::create(codes::kRuntimeGuardrailAuthorizationFailed, failure.text);
}

std::expected<RuntimeGuardrailAuthorization, RunFailure> authorize_runtime(
    const control_plane::ControlPlaneClient& client, const control_plane::ClaimedLease& lease,
    const RuntimeGuardrailAction& action, const std::atomic<bool>& stop, GuardrailClock& clock) {
  const auto began = clock.now();
  auto last_renewal_attempt = began;
  auto last_confirmed_renewal = began;
  std::uint32_t n = 0;
  const auto stopped = [] {
    return std::unexpected(RunFailure::release(codes::kControlPlaneUnavailable,
                                               "daemon 正在关闭，已停止等待运行时安全围栏授权"));
  };
  // The number of tries has no limit; only the returns inside end the loop.
  while (true) {
    if (stop.load()) return stopped();
    auto answer = client.authorize_guardrail(lease.attempt_id, lease.fencing_token, action);
    // A call the stop ended says nothing of the platform.
    if (!answer && stop.load()) return stopped();
    if (answer) {
      // Every decision other than allow ends the wait at once; only failed calls are retried.
      if (answer->decision == GuardrailDecision::kAllow) return std::move(*answer);
      return std::unexpected(RunFailure::release(answer->reason_code == "SQUAD_SUMMARY_TOOL_DENIED"
                                                     ? codes::kSquadSummaryToolDenied
                                                     : codes::kSecurityPolicyRejected,
                                                 answer->reason));
    }
    const CallFailure& failure = answer.error();
    if (!failure.temporary()) {
      if (failure.kind == CallFailureKind::kLeaseOver)
        return std::unexpected(RunFailure::release(codes::kControlPlaneUnavailable, failure.text));
      return std::unexpected(runtime_guardrail_failure(failure));
    }
    retry_diagnostic(lease.attempt_id, codes::kRuntimeGuardrailAuthorizationRetry,
                     "运行时安全围栏暂时不可用，将复用当前成员执行重试：" + failure.text);

    // The driver's keep-alive goes on in parallel; these renewals cover a long outage here.
    const auto now = clock.now();
    // Counted from the last try, confirmed or not, so failing renewals are spaced too. If calls
    // fail at once and jitter is 0, failures fall at 0, 250, 750, 1750 and 3750 ms, and the first
    // renewal goes out at the last of these.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_renewal_attempt) >=
        std::chrono::seconds(2)) {
      last_renewal_attempt = now;
      const auto renewed = client.renew_checked(lease.attempt_id, lease.fencing_token, 1, true);
      if (renewed) {
        // Read again after the call, as the renewal itself may have taken time.
        last_confirmed_renewal = clock.now();
      } else if (!renewed.error().temporary()) {
        return std::unexpected(
            RunFailure::release(codes::kControlPlaneUnavailable,
                                "安全围栏重试期间租约已失效：" + renewed.error().text));
      } else if (renewal_window_passed(clock.now() - last_confirmed_renewal)) {
        // Measured from the last confirmed renewal, or from the start of this call if none was
        // confirmed.
        return std::unexpected(RunFailure::release(
            codes::kControlPlaneUnavailable,
            "安全围栏重试期间续约超过安全窗口仍未确认：" + renewed.error().text));
      } else {
        retry_diagnostic(lease.attempt_id, codes::kRuntimeGuardrailRenewRetry,
                         "安全围栏重试期间续约暂时失败，将继续重试：" + renewed.error().text);
      }
    }
    clock.sleep_for(runtime_guardrail_retry_delay(lease.attempt_id, n));
    // Stops at the maximum, since wrapping to 0 would start the short delays over.
    if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  }
}

// The order is fixed: instruction, exposure, one call per host, send. Two hosts give five actions,
// no hosts three.
std::vector<RuntimeGuardrailAction> preauthorization_actions(
    std::string_view task_brief, const std::vector<std::string>& network_hosts) {
  // A blank brief is replaced by the default instruction; any other goes in untrimmed.
  const std::string text(utf8::trim(task_brief).empty() ? kDefaultTaskInstruction : task_brief);
  std::vector<RuntimeGuardrailAction> actions;
  auto instruction = RuntimeGuardrailAction::capability_only("content.external_instruction");
  instruction.source = "external-message";
  instruction.content = text;
  actions.push_back(std::move(instruction));
  auto exposure = RuntimeGuardrailAction::capability_only("sensitive_data.exposure");
  exposure.checkpoint = "external-model";
  exposure.content = text;
  actions.push_back(std::move(exposure));
  for (const std::string& host : network_hosts) {
    auto call = RuntimeGuardrailAction::capability_only("network.call");
    call.network_target = "https://" + host;
    actions.push_back(std::move(call));
  }
  auto send = RuntimeGuardrailAction::capability_only("external.send");
  send.destination = "external-api";
  send.content = text;
  actions.push_back(std::move(send));
  return actions;
}

// Serves only a kDvAgent run whose brief starts with the squad summary prefix; others fail before
// anything is sent.
std::expected<void, RunFailure> tool_guardrail_check_verdict(
    const control_plane::ControlPlaneClient& client, const control_plane::ClaimedLease& lease,
    providers::adapter::ProviderKind kind, std::string_view task_brief,
    const providers::adapter::ToolGuardrailCheck& event,
    const providers::adapter::RunningProvider& run, const std::atomic<bool>& stop,
    GuardrailClock& clock) {
  if (kind != providers::adapter::ProviderKind::kDvAgent ||
      !task_brief.starts_with(kSquadSummaryBriefPrefix)) {
    return std::unexpected(RunFailure::create(codes::kRuntimeGuardrailAuthorizationFailed,
                                              "当前执行不支持汇总工具预检"));
  }
  auto actions = runtime_tool_actions(event.tool, event.input, event.paths, run);
  for (auto& action : actions) {
    // The source is overwritten on each action, while the tool name is filled in only where it is
    // empty.
    action.source = std::string(kSquadSummaryToolSource);
    if (action.tool.empty()) action.tool = event.tool;
  }
  // Asked one after another: the first failure is returned and the remaining actions are not sent.
  for (const auto& action : actions) {
    auto authorized = authorize_runtime(client, lease, action, stop, clock);
    if (!authorized) return std::unexpected(std::move(authorized.error()));
  }
  return {};
}

}  // namespace dravon::execution_loop
