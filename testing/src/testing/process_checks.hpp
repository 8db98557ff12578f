#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "testing/patience.hpp"

// Looking at real processes from tests (Linux /proc).
namespace dravon::testing {

// Polls `condition` until it holds or `limit` has passed: at once, then after a millisecond,
// the pause doubling up to 50 ms, so that a long wait sleeps instead of spinning.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = kPatience);

// True once the process has exited, every thread of it: gone, or a zombie waiting for its parent.
[[nodiscard]] bool process_is_dead(pid_t pid);

// `sleep`, once it holds `file` open for reading, as a process of this program would hold it
// (a worker its lock file); nothing when it could not be started so. Ended when dropped.
[[nodiscard]] std::optional<ChildProcess> process_holding_open(const std::string& file);

// The descriptor numbers a process holds open, each with the target of its /proc link.
struct OpenDescriptor {
  int fd = -1;
  std::string target;
};
[[nodiscard]] std::vector<OpenDescriptor> open_descriptors(pid_t pid);

// The NUL-separated entries of /proc/PID/cmdline or /proc/PID/environ.
[[nodiscard]] std::vector<std::string> proc_entries(pid_t pid, const char* file);

// The parent pid and process group of a process, from /proc/PID/stat (-1 when unreadable).
struct ProcStat {
  pid_t parent = -1;
  pid_t group = -1;
  char state = '?';
};
[[nodiscard]] ProcStat proc_stat(pid_t pid);

}  // namespace dravon::testing

namespace dravon::testing {

// How a guarded group fared after its runner was killed.
struct RunnerDeath {
  std::string failure;  // empty when the scenario ran as planned
  pid_t group = -1;
  bool group_gone = false;
  std::chrono::milliseconds elapsed{0};  // from the runner's SIGKILL until the group was gone
  int watchdog_exit = -1;                // the watchdog's exit status, -1 when not seen
};

// Whether the killed runner is reaped at once or left a zombie, as a parent that does not reap
// its children leaves it (its pid then still answers a liveness probe).
enum class RunnerReaping { kReapAtOnce, kLeaveUnreaped };

// Starts the process_tree_helper fake as a runner whose tree runs `/bin/sh -c <script>` beside a
// parent watchdog started from `watchdog_executable`, waits until the group holds
// `group_size` processes, SIGKILLs the runner and waits for the group to vanish.
// The calling process becomes a child subreaper, so it adopts and reaps the orphans at once and
// the measured time is the watchdog's alone.
[[nodiscard]] RunnerDeath kill_runner_and_await_group(
    const std::string& watchdog_executable, const std::string& script, std::size_t group_size,
    RunnerReaping reaping = RunnerReaping::kReapAtOnce);

}  // namespace dravon::testing
