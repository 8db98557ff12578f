#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "core/command_output.hpp"

// The hidden modes other programs start through a marker as the first argument. Each function
// owns the process while its mode runs and reports how it ended as a CommandOutput, which the
// entry prints by its usual rule (a mode that fails silently leaves both texts empty).
namespace dravon::cli::hidden_modes {

// "__dravon_permission_mcp" <bridge address>, the token in the environment: exit 0 or, silently,
// 1.
[[nodiscard]] CommandOutput permission_mcp(std::string_view address);

// "__dravon_desktop_runtime": the desktop-managed task worker.
[[nodiscard]] CommandOutput desktop_runtime();

// "__dravon_process_watchdog", the command on descriptor 3: keeps one run's process tree for the
// runner that started it (process_tree::run_keeper); exit 0 or, silently, 2.
[[nodiscard]] CommandOutput process_watchdog();

// "__dravon_runtime_handoff_peer" <pid text>: on failure only the error's code goes to
// standard error, with the error's exit code.
[[nodiscard]] CommandOutput runtime_handoff_peer(std::string_view pid_text);

// "__dravon_runtime_machine_identity": the mode writes its answer itself; on failure only the
// code goes to standard error, with exit code 2 for a bad request and 1 otherwise.
[[nodiscard]] CommandOutput runtime_machine_identity();

}  // namespace dravon::cli::hidden_modes
