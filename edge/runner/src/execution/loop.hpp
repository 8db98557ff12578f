#pragma once

// The whole road of one claim slot: claim a work item, start its attempt, run its agent through
// the event pump, and settle the end into one outcome for the daemon.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "control_plane/exchange.hpp"
#include "execution/driver.hpp"
#include "execution/pump.hpp"
#include "execution/start.hpp"
#include "providers/detection.hpp"

namespace dravon::execution_loop {

// Knobs that tests turn; the runner uses the defaults.
struct LoopSettings {
  DriverSettings driver;
  PumpSettings pump;
};

// One claim: the outcome, or the claim request's failure text unchanged. The hook is called at
// most once, after the start was acknowledged and the keep-alive runs.
[[nodiscard]] std::expected<ExecutionOutcome, std::string> run_once_with_claim_hook_and_wait(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, const ProviderAdapters& adapters,
    const providers::adapter::DetectionContext& detection_context, std::int64_t max_concurrent,
    std::uint64_t wait_millis, std::function<void()> claim_hook, const LoopSettings& settings = {});

}  // namespace dravon::execution_loop
