// Plays the runner and its parent watchdog for the process tree tests.
//   process_tree_helper runner <watchdog-executable> <program> [args...]
//     configures the keeper, spawns the program as a process tree, prints
//     "<group id> <keeper pid>" and then waits to be killed.
//   process_tree_helper __dravon_process_watchdog
//     runs the keeper of the command on descriptor 3.
//   process_tree_helper sweep
//     ends what the trees of keepers that are gone left, as a starting worker does.
//   process_tree_helper own_group <program> [args...]
//     moves to a process group of its own (keeping its session) and runs the program.
// The runner and the sweep take their installation's state folder from PROCESS_TREE_HELPER_STATE
// when it is set.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process/process_tree.hpp"

namespace pt = dravon::process_tree;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == pt::kWatchdogMarker) return pt::run_keeper();
  if (const char* state = std::getenv("PROCESS_TREE_HELPER_STATE")) {
    if (!pt::configure_keeper_installation(state)) return 6;
  }
  if (argc == 2 && std::string(argv[1]) == "sweep") {
    pt::end_left_by_gone_keepers(std::chrono::milliseconds(250));
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "own_group") {
    if (::setpgid(0, 0) != 0) return 4;
    ::execvp(argv[2], argv + 2);
    return 5;
  }
  if (argc >= 4 && std::string(argv[1]) == "runner") {
    if (auto configured = pt::configure_parent_watchdog(argv[2]); !configured) {
      std::fprintf(stderr, "%s\n", configured.error().c_str());
      return 2;
    }
    dravon::ChildCommand command;
    command.program = argv[3];
    for (int i = 4; i < argc; ++i) command.arguments.emplace_back(argv[i]);
    command.stdin_mode = command.stdout_mode = command.stderr_mode = dravon::Stdio::kNull;
    auto tree = pt::ProcessTree::spawn_command_internal(std::move(command));
    if (!tree) {
      std::fprintf(stderr, "%s\n", tree.error().message.c_str());
      return 3;
    }
    std::printf("%d %d\n", static_cast<int>(tree->pid()),
                static_cast<int>(tree->watchdog_pid().value_or(0)));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 64;
}
