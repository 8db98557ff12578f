#pragma once

// The steps the pump takes when an agent asks for permission or ends its turn. Each is one call
// of the pump, so a richer step replaces it in one place: for now an approval request ends the
// turn, end-of-turn events pass straight through, and a finished turn is judged by its answer
// alone.

#include <optional>
#include <string_view>

#include "execution/attempt_reports.hpp"
#include "execution/messages.hpp"
#include "providers/events.hpp"

namespace dravon::execution_loop {

// The turn's result once an agent asked for an approval that cannot be brought to a person
// here; an ERROR message with the same text is queued. The caller cancels the agent.
[[nodiscard]] TerminalResult approval_step(MessageBatch& batch, TurnText& turn,
                                           const providers::adapter::Approval& approval);

// The end-of-turn event to handle now; none while it waits for the run's delegations.
[[nodiscard]] std::optional<providers::adapter::ProviderEvent> pass_delegation_barrier(
    providers::adapter::ProviderEvent event);

// The terminal result of a turn that ended normally, its answer recorded in the batch.
[[nodiscard]] TerminalResult complete_turn(
    MessageBatch& batch, TurnText& turn, std::string_view task_brief,
    std::optional<providers::adapter::DeclaredOutcome> declared_outcome);

}  // namespace dravon::execution_loop
