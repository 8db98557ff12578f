/*
 * Starts claim attempts on detached threads and keeps the shared atomics that decide when the next
 * attempt may begin. tick checks the gates, takes the claiming flag and starts a thread; there
 * run_claim calls the claim function and settles the state through claim_started,
 * record_claim_outcome and record_claim_failure. The claiming flag is held until an execution
 * starts or the claim ends without one, so one state has a single pending claim while several
 * executions may be running. Failures either push the next claim time back or set a block code
 * that tick respects.
 */
#include "daemon/executor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text_forms.hpp"
#include "control_plane/failure.hpp"
#include "daemon/device_config.hpp"
#include "daemon/execution_health.hpp"

namespace dravon::executor {
namespace {

constexpr std::uint64_t kDefaultMaxConcurrent = 20;
constexpr std::uint64_t kMaxRetryMillis = 30000;
constexpr std::string_view kRecovered = "执行认领已恢复：已重新通过控制面身份与领取校验";
constexpr std::string_view kHttpMarker = "：HTTP ";
constexpr std::string_view kRegistrationChanged = "RUNTIME_REGISTRATION_STATE_CHANGED";

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A failed exchange reloads the current value into before, so the loop retries with fresh data.
// The counter stays at UINT64_MAX because wrapping to 0 would read as no failures at all.
std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
  std::uint64_t before = counter.load();
  while (before != UINT64_MAX && !counter.compare_exchange_weak(before, before + 1)) {
  }
  return before;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting in the test keeps the test itself from overflowing.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string run_named(std::string_view attempt_id) {
  return "执行 " + text_forms::shown_text(attempt_id);
}

// The attempt id is the platform's text and the message holds the agent's answer or what failed
// (its own output among it): both are shown escaped, as the platform keeps them as they came.
void log_outcome(const ExecutionOutcome& outcome, const LogFunction& log) {
  using text_forms::shown_text;
  // Alternatives without a branch here log nothing; Idle is already handled by
  // record_claim_outcome before it calls this.
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ExecutionOutcome::Completed>) {
          log(run_named(value.attempt_id) + " " + (value.success ? "成功" : "失败") + "：" +
              shown_text(value.message));
        } else if constexpr (std::is_same_v<T, ExecutionOutcome::HumanWaitPersisted>) {
          log(run_named(value.attempt_id) + " 已持久化人工等待，释放本机执行槽位");
        } else if constexpr (std::is_same_v<T, ExecutionOutcome::Released>) {
          log(run_named(value.attempt_id) + " 租约失效（" +
              shown_text(execution_loop::released_reason(value)) + "），提供商进程已终止");
        }
      },
      outcome.value);
}

// Detached claim threads may still lower the count while the process runs its static destructors,
// so the counter has to outlive them.
std::atomic<std::uint64_t>& claim_thread_count() {
  static auto* count = new std::atomic<std::uint64_t>(0);  // never destroyed
  return *count;
}

}  // namespace

std::uint64_t running_claim_threads() { return claim_thread_count().load(); }

ExecutorState ExecutorState::with_shared_runtime(
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight, std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<control_plane::RequestWindow> stop_window) {
  // The values are matched to the members by position. Several neighbours have the same type, so a
  // swapped pair would still compile and mix up the counters.
  return ExecutorState{std::make_shared<std::atomic<bool>>(false),
                       std::move(in_flight),
                       std::move(stop),
                       std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<std::atomic<std::uint8_t>>(kNotBlocked),
                       std::move(stop_window)};
}

std::uint64_t configured_max_concurrent() {
  const auto text = self_host::environment("DRAVON_RUNNER_MAX_CONCURRENT");
  if (!text) return kDefaultMaxConcurrent;
  const auto value = text_forms::parse_decimal<std::uint64_t>(*text);
  // Values out of range are not clamped: 500 gives 20, not 100.
  if (!value || *value < 1 || *value > 100) return kDefaultMaxConcurrent;
  return *value;
}

std::optional<std::filesystem::path> configured_workspaces_root() {
  if (auto root = self_host::folder_variable("DRAVON_RUNNER_WORKSPACES")) return root;
  for (const char* home : {"HOME", "USERPROFILE"}) {
    if (auto dir = self_host::home_variable(home)) return *dir / ".dravon/workspaces";
  }
  return std::nullopt;
}

std::optional<ExecutorConfig> load_config(std::string_view server_url, std::string_view tenant_id,
                                          std::string_view runner_id,
                                          std::string_view runner_secret) {
  if (runner_secret.size() < kMinimumSecretBytes) return std::nullopt;
  auto root = configured_workspaces_root();
  if (!root) return std::nullopt;
  return ExecutorConfig{trim_trailing_slashes(server_url),
                        std::string(tenant_id),
                        std::string(runner_id),
                        std::string(runner_secret),
                        std::string(runner_secret),
                        std::move(*root),
                        configured_max_concurrent(),
                        false,
                        kDeviceMode};
}

std::optional<ExecutorConfig> load_requester_runtime_config(
    const runtime_handoff::RequesterRuntimeCredential& credential) {
  if (credential.credential.size() < kMinimumSecretBytes) return std::nullopt;
  auto root = configured_workspaces_root();
  if (!root) return std::nullopt;
  // Unlike in load_config, the slot count comes from the credential and the environment variable
  // is not consulted.
  return ExecutorConfig{trim_trailing_slashes(credential.server_url),
                        credential.binding.tenant_id,
                        credential.binding.logical_runtime_id,
                        credential.credential,
                        credential.credential,
                        std::move(*root),
                        credential.total_slots,
                        true,
                        kHandoffMode};
}

// Only the status and problem code right after the first "：HTTP " count: the detail and the
// trace id that follow are the server's free text and may mention any status.
std::uint8_t terminal_claim_failure_code(std::string_view text) {
  const std::size_t marker = text.find(kHttpMarker);
  if (marker == std::string_view::npos) return kNotBlocked;
  std::string_view rest = text.substr(marker + kHttpMarker.size());
  // When the text ends with the digits, the search gives npos and min turns that into the
  // remaining length. In "：HTTP 403（DENIED）" digits is 3, the status is 403 and the code is
  // DENIED.
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  const auto status = text_forms::parse_digits<std::uint16_t>(rest.substr(0, digits));
  if (!status) return kNotBlocked;
  rest.remove_prefix(digits);
  std::string_view code;
  if (rest.starts_with("（")) {
    // The full-width bracket takes more than one byte in UTF-8, so its length is measured, not
    // written as 1. If the closing bracket is absent, the whole rest becomes the code.
    rest.remove_prefix(std::string_view("（").size());
    code = rest.substr(0, rest.find("）"));
  }
  // This exception must come before the client rejection test, which could otherwise turn a
  // changed registration into a lasting block instead of a retry.
  if ((*status == 400 || *status == 409) && code == kRegistrationChanged) return kNotBlocked;
  if (*status == 401) return kBlockedAuthentication;
  if (control_plane::is_client_rejection(*status)) return kBlockedIncompatible;
  return kNotBlocked;
}

std::uint64_t claim_retry_delay_millis(std::uint64_t failures_before) {
  // Limiting the exponent to 4 keeps the shift defined for huge failure counts; there 2000 << 4 is
  // 32,000, which the outer minimum lowers to 30,000.
  return std::min<std::uint64_t>(2000ULL << std::min<std::uint64_t>(failures_before, 4),
                                 kMaxRetryMillis);
}

void claim_started(const ExecutorState& state, const LogFunction& log, std::uint64_t now_millis) {
  // Reading and clearing in one step means that one run of failures yields one recovery message,
  // even with several claim threads.
  if (state.failures->exchange(0) != 0) log(kRecovered);
  state.next_claim_millis->store(0);
  state.last_success_millis->store(now_millis);
  // in_flight rises before claiming falls, so there is no moment at which a starting execution
  // shows in neither of them.
  state.in_flight->fetch_add(1);
  state.claiming->store(false);
}

void record_claim_failure(const ExecutorState& state, std::string_view text,
                          std::uint64_t now_millis, const LogFunction& log) {
  // Refusals are counted too, as the increment comes before the code is examined. The count before
  // it selects the delay: a first failure at 100,000 sets the next claim to 102,000.
  const std::uint64_t before = saturating_increment(*state.failures);
  const std::uint8_t code = terminal_claim_failure_code(text);
  if (code != kNotBlocked) {
    state.block_code->store(code);
    state.next_claim_millis->store(kNeverMillis);
    log("执行认领失败：" + std::string(text) + "；权威拒绝已停止自动重试");
    return;
  }
  const std::uint64_t delay = claim_retry_delay_millis(before);
  state.next_claim_millis->store(saturating_add(now_millis, delay));
  log("执行认领失败：" + std::string(text) + "；" + std::to_string(delay / 1000) + " 秒后重试");
}

void record_claim_outcome(const ExecutorState& state, const ExecutionOutcome& outcome,
                          std::uint64_t now_millis, const LogFunction& log) {
  const std::uint64_t before = state.failures->exchange(0);
  // block_code is left alone. An execution may end after a later claim was refused and reset the
  // time here, but tick still stops at the block.
  state.next_claim_millis->store(0);
  state.last_success_millis->store(now_millis);
  if (std::holds_alternative<ExecutionOutcome::Idle>(outcome.value)) {
    if (before != 0) log(kRecovered);
    return;
  }
  log_outcome(outcome, log);
}

void run_claim(const ExecutorState& state, ClaimRequest request, const ClaimFunction& claim) {
  // Remembers whether claim_started has exchanged the claiming flag for a place in in_flight,
  // which decides what must be undone at the end.
  const auto hook_ran = std::make_shared<std::atomic<bool>>(false);
  const LogFunction log = request.log;
  // The hook captures copies, so it does not depend on this function's locals.
  request.hook = [state, hook_ran, log] {
    hook_ran->store(true);
    claim_started(state, log, self_host::epoch_millis_now());
  };
  const ClaimResult result = claim(request);
  if (result) {
    record_claim_outcome(state, *result, self_host::epoch_millis_now(), log);
  } else {
    record_claim_failure(state, result.error(), self_host::epoch_millis_now(), log);
  }
  // Once the hook has run, the claiming flag may already belong to a newer claim, and clearing it
  // here would allow two pending claims. Otherwise it is released last, after the result is
  // recorded, so the next tick sees the new back-off or block first.
  if (hook_ran->load()) {
    state.in_flight->fetch_sub(1);
  } else {
    state.claiming->store(false);
  }
}

void tick(const ExecutorState& state, const ExecutorConfig& config, std::vector<DetectedTool> tools,
          const LogFunction& log, const ClaimFunction& claim) {
  // The lowest bit of the mode must equal the requester flag: mode 1 goes with true, mode 2 with
  // false.
  if (config.requester != ((config.execution_mode & 1U) != 0)) {
    log("执行泵协议配置不一致，已拒绝认领");
    return;
  }
  if (tools.empty() || state.stop->load() || state.block_code->load() != kNotBlocked) return;
  if (self_host::epoch_millis_now() < state.next_claim_millis->load()) return;
  // One exchange both tests and takes the flag, so two concurrent ticks cannot both pass. It comes
  // after the other gates because an early return beyond this point would leave the flag set with
  // no thread to clear it.
  if (state.claiming->exchange(true)) return;
  ClaimRequest request{
      config, std::move(tools), state.failures->load() == 0 ? kLongPollMillis : 0, state.stop, {},
      log,    state.stop_window};
  // Detached: the claim goes on into its execution while the loop keeps cycling, and may outlive
  // the loop at shutdown; it holds copies of everything it touches.
  struct Held {
    ExecutorState state;
    ClaimRequest request;
    ClaimFunction claim;
  };
  auto held = std::make_unique<Held>(Held{state, std::move(request), claim});
  // Counted before the thread exists, so running_claim_threads cannot miss one that was created
  // but has not run yet.
  claim_thread_count().fetch_add(1);
  try {
    std::thread([held = std::move(held)]() mutable {
      {
        // Released before the count drops: a worker that sees no claim thread left may exit at
        // once, and must not do so while a claim still destroys what it held (its client, its
        // claim function).
        const std::unique_ptr<Held> owned = std::move(held);
        run_claim(owned->state, std::move(owned->request), owned->claim);
      }
      claim_thread_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // Without threads the worker cannot go on in any useful way.
    std::fputs("failed to spawn thread\n", stderr);
    // The claiming flag and the thread count are already taken here, and without the thread
    // nothing would give them back.
    std::abort();
  }
}

}  // namespace dravon::executor
