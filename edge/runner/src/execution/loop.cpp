/*
 * Joins the claim driver to the execution step: drive_claim gets a callback that runs
 * execute_started with the caller's adapters and pump settings.
 */
#include "execution/loop.hpp"

#include <utility>

namespace dravon::execution_loop {

std::expected<ExecutionOutcome, std::string> run_once_with_claim_hook_and_wait(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, const ProviderAdapters& adapters,
    const providers::adapter::DetectionContext& detection_context, std::int64_t max_concurrent,
    std::uint64_t wait_millis, std::function<void()> claim_hook, const LoopSettings& settings) {
  // Captures by reference, so the step must not be used after this call returns.
  const AttemptStep step = [&](const AttemptContext& attempt) {
    return execute_started(attempt, adapters, detection_context, settings.pump);
  };
  return drive_claim(exchange, runner_id, environment, max_concurrent, wait_millis,
                     std::move(claim_hook), step, settings.driver);
}

}  // namespace dravon::execution_loop
