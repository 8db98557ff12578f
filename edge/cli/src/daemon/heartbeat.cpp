/*
 * Builds the heartbeat, sends it and turns the reply into shared state. A failed send or a problem
 * reply normally raises the failure count, which the caller passes in and gets back and from which
 * heartbeat_sleep_seconds derives the pause. A terminal problem code also blocks the executor
 * states passed along, which stops their claims. After a success the local skill requests in the
 * reply are answered before the call returns.
 */
#include "daemon/heartbeat.hpp"

#include <algorithm>
#include <array>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/version.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/local_skills.hpp"
#include "daemon/platform_client.hpp"
#include "daemon/tool_inventory.hpp"

namespace dravon::self_host {
namespace {

constexpr std::array<std::string_view, 3> kAuthenticationCodes = {
    "AUTH_REQUIRED", "UNAUTHENTICATED", "CREDENTIAL_INVALID"};
constexpr std::array<std::string_view, 3> kIncompatibleCodes = {"INCOMPATIBLE", "UNSUPPORTED",
                                                                "VERSION_MISMATCH"};

bool contains_any(std::string_view text, std::span<const std::string_view> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](std::string_view code) {
    return text.find(code) != std::string_view::npos;
  });
}

// The states are const, but their atomics are shared with the claim pump, so tick sees the block
// at its next call.
void block_all(std::span<const executor::ExecutorState> states, std::uint8_t code) {
  for (const auto& state : states) {
    state.block_code->store(code);
    state.next_claim_millis->store(executor::kNeverMillis);
  }
}

// Stays at the maximum, since wrapping to 0 would read as a success.
std::uint32_t saturating_next(std::uint32_t failures) {
  return failures == UINT32_MAX ? failures : failures + 1;
}

bool stopping(const HeartbeatTarget& target) {
  return target.stop != nullptr && target.stop->load();
}

}  // namespace

HeartbeatFailureClass heartbeat_terminal_failure(std::string_view code) {
  const std::string upper = utf8::ascii_upper(utf8::trim(code));
  // Codes match anywhere in the text, so " runner_auth_required " counts as authentication. This
  // list is tried first and wins when a code contains words from both.
  if (contains_any(upper, kAuthenticationCodes)) return HeartbeatFailureClass::kAuthentication;
  if (contains_any(upper, kIncompatibleCodes)) return HeartbeatFailureClass::kIncompatible;
  return HeartbeatFailureClass::kOther;
}

std::vector<RunnerDetectedTool> heartbeat_tools(const std::vector<RunnerDetectedTool>& tools,
                                                bool claims_enabled) {
  // Changes go into a copy, so the caller's list keeps the detected health for the time when
  // claims are enabled again.
  std::vector<RunnerDetectedTool> copies = tools;
  for (auto& tool : copies) {
    tool.models = detected_tool_models(tool.protocol);
    if (!claims_enabled) tool.health = "UNAVAILABLE";
  }
  return copies;
}

RunnerHeartbeat build_heartbeat(const std::vector<RunnerDetectedTool>& tools,
                                std::uint64_t max_slots, bool claims_enabled) {
  RunnerHeartbeat heartbeat;
  heartbeat.version = std::string(runtime::version());
  heartbeat.timezone = timezone();
  heartbeat.totalSlots = static_cast<std::int64_t>(max_slots);
  // Disabled claims show twice, as no available slots here and as UNAVAILABLE on each tool, while
  // totalSlots keeps its value.
  heartbeat.availableSlots = claims_enabled ? heartbeat.totalSlots : 0;
  heartbeat.detectedTools = heartbeat_tools(tools, claims_enabled);
  return heartbeat;
}

std::uint32_t send_heartbeat(const HeartbeatTarget& target, const RunnerHeartbeat& heartbeat,
                             std::span<const executor::ExecutorState> states,
                             std::uint32_t failures, const executor::LogFunction& log) {
  const auto outcome =
      target.client.heartbeatRunnerDeviceV1(target.runner_id, target.secret, heartbeat);
  if (!outcome) {
    // A send that fails during shutdown is not held against the connection: nothing is logged and
    // the count stays as it was.
    if (stopping(target)) return failures;
    log("Runner 心跳失败：无法连接控制平面（" + outcome.error() + "）");
    return saturating_next(failures);
  }
  if (const auto* problem = outcome->problem()) {
    log("Runner 心跳失败：" + text_forms::shown_text(problem->code));
    switch (heartbeat_terminal_failure(problem->code)) {
      case HeartbeatFailureClass::kAuthentication:
        block_all(states, executor::kBlockedAuthentication);
        break;
      case HeartbeatFailureClass::kIncompatible:
        block_all(states, executor::kBlockedIncompatible);
        break;
      // Other problems leave the executor states alone and just add to the failure count.
      case HeartbeatFailureClass::kOther:
        break;
    }
    return saturating_next(failures);
  }
  // Items are handled within this call, so a slow one delays its return. A report that fails there
  // does not count as a heartbeat failure.
  answer_local_skill_requests(target, outcome->success()->localSkillRequests);
  return 0;
}

void answer_local_skill_requests(
    const HeartbeatTarget& target,
    const std::vector<dravon_contracts_client::RuntimeLocalSkillWorkItem>& items) {
  for (const auto& item : items) {
    if (stopping(target)) return;
    const auto result = local_skill_result(item, target.stop);
    // Checked again because the stop flag was also handed to the work itself, whose result may
    // then be incomplete.
    if (stopping(target)) return;
    // An invalid id drops this item alone; the loop goes on with the next.
    const auto id = uuid(item.id);
    if (!id) {
      log_event("忽略标识无效的本地技能请求");
      continue;
    }
    const auto report = target.client.reportRunnerLocalSkillResultV1(target.runner_id, id->str(),
                                                                     target.secret, result);
    if (!report) log_event("本地技能请求结果上报失败：" + item.id);
  }
}

std::uint64_t heartbeat_sleep_seconds(std::uint32_t failures) {
  // Zero needs its own case, as failures - 1 would wrap and give 30 seconds. One failure also
  // gives 2, then follow 4, 8 and 16; from five on, 2 << 4 is 32 and is cut to 30.
  if (failures == 0) return 2;
  return std::min<std::uint64_t>(2ULL << std::min<std::uint32_t>(failures - 1, 4), 30);
}

}  // namespace dravon::self_host
