/*
 * Runs each hidden mode by calling the component behind it and turning that component's outcome
 * into a CommandOutput. Success leaves both texts empty in the bridge modes, since the entry would
 * print any text placed there.
 */
#include "entry/hidden_modes.hpp"

#include <signal.h>

#include "bridges/native_machine_identity_bridge.hpp"
#include "bridges/permission_mcp.hpp"
#include "bridges/runtime_handoff_peer_bridge.hpp"
#include "daemon/task_worker.hpp"
#include "process/process_tree.hpp"

namespace dravon::cli::hidden_modes {
CommandOutput permission_mcp(std::string_view address) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a closed peer returns an error to the mode instead of ending
  // the process.
  return CommandOutput{"", "", permission_mcp::run(address) ? 0 : 1};
}

CommandOutput desktop_runtime() { return self_host::desktop_runtime_result(); }

// The keeper's return value is used directly as the exit code.
CommandOutput process_watchdog() { return CommandOutput{"", "", process_tree::run_keeper()}; }

CommandOutput runtime_handoff_peer(std::string_view pid_text) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto outcome = runtime_handoff_peer_bridge::run(pid_text);
  if (outcome) return CommandOutput{"", "", 0};
  // Only the stable code is passed on, not the error's message, so the starting program can match
  // it exactly.
  return CommandOutput{"", outcome.error().code, outcome.error().exit};
}

CommandOutput runtime_machine_identity() {
  // A reader that went away shows as a failed write and its code, not as death by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const auto outcome = native_machine_identity_bridge::run_stdio();
  if (outcome) return CommandOutput{"", "", 0};
  return CommandOutput{"", outcome.error().code, outcome.error().exit};
}

}  // namespace dravon::cli::hidden_modes
