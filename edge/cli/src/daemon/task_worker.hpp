#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_output.hpp"
#include "daemon/device_config.hpp"
#include "daemon/executor.hpp"

// The task worker: `daemon foreground` and the desktop-managed worker. It starts up, then every
// 2 seconds offers one configuration a claim, sends the heartbeat and writes the health file,
// until SIGTERM, SIGINT or the desktop owner's exit stops it.
namespace dravon::self_host {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Runs until stopped: the empty text after an orderly stop, or the start-up failure.
[[nodiscard]] Result<std::string> run_foreground(bool desktop);

// The command's output for the worker's result.
[[nodiscard]] cli::CommandOutput foreground_result(const Result<std::string>& result, bool json,
                                                   std::string_view component);
// `daemon foreground`: the worker rendered for the output format, through `finish_foreground`.
[[nodiscard]] cli::CommandOutput foreground_command_result(bool json);
// The hidden desktop mode: the worker with the desktop flag, rendered as JSON.
[[nodiscard]] cli::CommandOutput desktop_runtime_result();

// The output unchanged while no claim thread runs. Otherwise the output is written (each text
// followed by "\n" when not empty) and the process ends at once with its exit code: a claim
// thread still on its way must not meet the process's static objects being destroyed.
[[nodiscard]] cli::CommandOutput finish_foreground(cli::CommandOutput output);

// {"code","component","level":"ERROR","message","timestamp"}, the message redacted.
[[nodiscard]] std::string foreground_error_line(const CliError& error, std::string_view component,
                                                std::string_view timestamp);

// With DRAVON_EMBEDDED_TASK_RUNTIME exactly "1": DRAVON_DESKTOP_OWNER_PID, a decimal u32 other
// than 0 and this process's id; otherwise nothing.
[[nodiscard]] Result<std::optional<std::uint32_t>> embedded_task_runtime_owner_pid();

// Fills the empty device slot again, at most every 2 seconds; true when it did.
[[nodiscard]] bool recover_missing_config_if_due(std::optional<executor::ExecutorConfig>& slot,
                                                 MonotonicTime& next_recovery, MonotonicTime now,
                                                 const DeviceConfig& device);

// The first filled slot from the cursor on, in circular order.
[[nodiscard]] std::optional<std::size_t> next_claim_slot(const std::vector<bool>& filled,
                                                         std::size_t cursor);

// Sleeps the seconds without waking in between, returning at once when the worker is asked to
// stop (a signal, the owner watchdog or shutdown: each also wakes the sleeper).
void sleep_until_next_heartbeat(const executor::ExecutorState& state, std::uint64_t seconds);

}  // namespace dravon::self_host
