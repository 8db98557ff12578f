#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "base/unique_fd.hpp"

// Children of the runner, each the leader of its own process group, ended as a whole group; and
// the parent watchdog that ends such a group when the runner dies without cleaning up.
//
// Every signal and liveness probe goes through kill(2) with the target checked (never 0 or 1);
// only the process listings run the system's `ps` and `pgrep`.
namespace dravon::process_tree {

struct ProcessTreeError {
  std::string message;
};

struct TerminationReport {
  std::vector<pid_t> signalled_pids;
  bool root_exited = true;
  bool forced = false;
};

enum class Signal { kTerm, kKill };

// The argument marker of the hidden watchdog mode.
inline constexpr const char* kWatchdogMarker = "__dravon_process_watchdog";

class ProcessTree {
 public:
  ~ProcessTree();
  ProcessTree(ProcessTree&& other) noexcept;
  ProcessTree& operator=(ProcessTree&& other) noexcept;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Starts the command as the leader of a new process group (its own choice of group is
  // overridden), with a parent watchdog beside it once one is configured.
  [[nodiscard]] static std::expected<ProcessTree, ProcessTreeError> spawn_command_internal(
      ChildCommand command);
  // A tree over an already spawned child; without a group of its own it is ended process by
  // process through its descendants.
  [[nodiscard]] static ProcessTree adopt(ChildProcess root);

  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] std::optional<pid_t> process_group() const { return group_; }
  // The watchdog's pid while the tree holds one.
  [[nodiscard]] std::optional<pid_t> watchdog_pid() const;

  // Each pipe once; an invalid descriptor when it was not piped or is already taken.
  [[nodiscard]] UniqueFd take_stdin() { return root_.take_stdin(); }
  [[nodiscard]] UniqueFd take_stdout() { return root_.take_stdout(); }
  [[nodiscard]] UniqueFd take_stderr() { return root_.take_stderr(); }

  // Nothing while the root runs, else its exit code (137 for a death by a signal).
  [[nodiscard]] std::expected<std::optional<int>, ProcessTreeError> try_wait();
  // The signal that ended the root, once `try_wait` has seen it end by one.
  [[nodiscard]] std::optional<int> end_signal() const { return root_.end_signal(); }

  // TERM to the group, up to `grace` for it to vanish, then KILL; the root is reaped. Then the
  // same for what the tree left outside its group (see `adopt_orphaned_descendants`).
  [[nodiscard]] std::expected<TerminationReport, ProcessTreeError> terminate(
      std::chrono::milliseconds grace);

 private:
  explicit ProcessTree(ChildProcess root);

  std::expected<std::optional<int>, ProcessTreeError> poll_root();
  // Reaps the root first (an unreaped root keeps its group alive), then probes the group; once
  // seen gone, the group id is never used again.
  bool group_alive();
  std::expected<TerminationReport, ProcessTreeError> terminate_group(
      bool root_had_exited, std::chrono::milliseconds grace);
  std::expected<TerminationReport, ProcessTreeError> terminate_descendants(
      bool root_had_exited, std::chrono::milliseconds grace);
  void end_watchdog();
  // Takes the tree off the list of running trees; its start time, unless it was off already.
  std::optional<std::uint64_t> forget();
  // Ends, once per tree, what it left outside its group: the running processes of `family` (seen
  // below the root) and the orphans adopted since the tree started; the pids it signalled.
  std::vector<pid_t> end_left_behind(std::vector<std::pair<pid_t, std::uint64_t>> family,
                                     std::chrono::milliseconds grace);

  ChildProcess root_;
  std::optional<pid_t> group_;
  bool group_gone_ = false;
  // When the root started, in the system's start-time unit; nothing once the tree has ended.
  std::optional<std::uint64_t> started_;
  ChildProcess watchdog_;
};

// All descendants of a process in pre-order (from `pgrep -P`).
[[nodiscard]] std::expected<std::vector<pid_t>, ProcessTreeError> descendants(pid_t pid);
// The processes of a group in `ps` order.
[[nodiscard]] std::expected<std::vector<pid_t>, ProcessTreeError> process_group_members(
    pid_t group_id);
// A target that is not a positive id is refused, as a process that is gone would be.
[[nodiscard]] std::expected<void, ProcessTreeError> signal_group(Signal signal, pid_t group_id);
[[nodiscard]] std::expected<void, ProcessTreeError> signal(Signal signal, pid_t pid);
[[nodiscard]] bool process_group_exists(pid_t group_id);
// "<context>：<the error's text>".
[[nodiscard]] ProcessTreeError io_error(const std::string& context, int error_number);

// Makes this process the reaper of its descendants' orphans (Linux), so that a process a tree's
// child left behind, even in a session of its own, stays reachable: every later `terminate` also
// ends, and reaps, the orphans handed to this process since that tree started (those that another
// running tree may have left wait for that tree's end), and `try_wait` reaps those that have ended
// now and then. Without it, and on macOS, `terminate` ends what it finds below the root while the
// root still runs.
[[nodiscard]] std::expected<void, ProcessTreeError> adopt_orphaned_descendants();

// Ends (TERM, up to `grace`, KILL) and reaps every orphan handed to this process and what runs
// below it: for a worker that stops, after its runs have ended.
void end_adopted_orphans(std::chrono::milliseconds grace);

// Sets, once per process, the executable started as the parent watchdog.
[[nodiscard]] std::expected<void, std::string> configure_parent_watchdog(const std::string& path);
// The configured watchdog executable, if any.
[[nodiscard]] std::optional<std::string> parent_watchdog_executable();

// The hidden watchdog mode, run as a child of the runner: guards `group_id` while `runner_pid` is
// still its parent, ends the group once the runner is gone. Returns when the group has gone or
// been ended.
[[nodiscard]] std::expected<void, std::string> run_parent_watchdog(pid_t runner_pid,
                                                                   pid_t group_id);

}  // namespace dravon::process_tree
