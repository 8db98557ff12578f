#pragma once

// What an agent's own failure, or output that cannot be read, becomes: one of a small set of
// stable failure codes, an ERROR message and the turn's terminal result.

#include <string>
#include <string_view>

#include "execution/attempt_reports.hpp"
#include "execution/messages.hpp"
#include "providers/adapter_error.hpp"
#include "providers/events.hpp"

namespace dravon::execution_loop {

// The stable code of a failure code an agent or its decoder reported.
[[nodiscard]] std::string_view stable_provider_failure(std::string_view code);

// The code and the reason of an agent's output that could not be read.
[[nodiscard]] std::string_view provider_read_failure_code(
    const providers::adapter::AdapterError& error);
[[nodiscard]] std::string provider_read_failure_reason(
    const providers::adapter::AdapterError& error);

// The failure event that stands for an agent whose output could not be read.
[[nodiscard]] providers::adapter::Failed poll_failure_event(
    const providers::adapter::AdapterError& error);

// A failure that ends the turn: closes the opening and the plan, records the ERROR message
// "{code}：{message}" and gives the terminal result, which replaces any earlier one.
[[nodiscard]] TerminalResult failed_event(MessageBatch& batch, TurnText& turn,
                                          std::string_view code, std::string_view message);

}  // namespace dravon::execution_loop
