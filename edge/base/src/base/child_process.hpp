#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"

// Child processes: spawning with clean descriptors and signals, waiting, reaping and signalling
// through kill(2). Every failure carries the errno value.
namespace dravon {

enum class Stdio {
  kNull,     // connected to /dev/null
  kPipe,     // a pipe whose other end the parent takes
  kInherit,  // the parent's own descriptor
  kGiven,    // a descriptor the caller names in ChildCommand (duplicated, the caller keeps it)
};

// This process's environment without the variables named in `removed` (compared ASCII
// case-insensitively), with `set` added in place of any earlier value.
[[nodiscard]] std::vector<std::string> inherited_environment(
    const std::vector<std::string_view>& removed,
    const std::vector<std::pair<std::string, std::string>>& set);

struct ChildCommand {
  // Searched in the caller's PATH when it holds no "/".
  std::string program;
  // The arguments after argv[0] (argv[0] is the program text).
  std::vector<std::string> arguments;
  // "NAME=value" entries; absent inherits the caller's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  // A descriptor of the folder the child starts in (the caller keeps it; it stays out of the
  // child), in place of `working_directory`: the child starts in the very folder the descriptor
  // holds, wherever its path leads by then. Both set is EINVAL.
  int working_directory_fd = -1;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // The descriptors of the kGiven streams.
  int given_stdin = -1;
  int given_stdout = -1;
  int given_stderr = -1;
  // A descriptor the child receives as its descriptor 3 (duplicated, the caller keeps it); every
  // other descriptor past the standard three stays out of the child.
  int passed_descriptor = -1;
  // The child leads a new process group whose id is its pid.
  bool new_process_group = true;
  // The child leads a new session, and so a new group, with no controlling terminal: nothing the
  // caller's terminal sends its session or foreground group (a hang-up, an interrupt, a quit)
  // reaches it. Overrides `new_process_group`.
  bool new_session = false;
};

// Exit code of a wait status: the exit status, or 137 for a death by any signal.
[[nodiscard]] int exit_code_of(int wait_status);

// kill(2) with the target checked first: a pid or group id of 0 or 1 (and anything that is not a
// positive pid_t) is refused with EINVAL, so no call here can reach kill(0) or kill(-1).
[[nodiscard]] std::expected<void, int> signal_process(pid_t pid, int signal_number);
[[nodiscard]] std::expected<void, int> signal_process_group(pid_t group_id, int signal_number);

// Liveness probes with signal 0; EPERM counts as alive. A pid below 1 and a group id below 2 count
// as absent.
[[nodiscard]] bool process_exists(pid_t pid);
[[nodiscard]] bool process_group_exists(pid_t group_id);

// The children of this process that it did not spawn as a ChildProcess: orphans handed to it as
// their reaper (see os::adopt_orphaned_descendants). Listed while no spawn can add a child.
[[nodiscard]] std::vector<pid_t> adopted_children();
// Reaps the adopted children that have ended. A spawned child is never reaped here: its owner
// waits for its status.
void reap_ended_adopted_children();

// One spawned child. The parent reaps it exactly once and remembers its wait status. Dropping a
// child that has not been reaped kills it (its whole group when it leads one) and reaps it; a
// reaped child is never signalled again, as its id may already belong to another process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] static std::expected<ChildProcess, int> spawn(const ChildCommand& command);

  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The group the child leads, when it was started in a new one.
  [[nodiscard]] std::optional<pid_t> process_group() const;
  [[nodiscard]] bool reaped() const { return status_.has_value(); }
  // The signal that ended the child, once it has been reaped and a signal ended it.
  [[nodiscard]] std::optional<int> end_signal() const;

  // The parent's ends of the pipes; each handed out once (invalid afterwards or when not piped).
  [[nodiscard]] UniqueFd take_stdin();
  [[nodiscard]] UniqueFd take_stdout();
  [[nodiscard]] UniqueFd take_stderr();

  // Non-blocking: the wait status once the child has exited (reaping it then), else nothing.
  [[nodiscard]] std::expected<std::optional<int>, int> try_wait();
  // Blocks until the child has exited; its wait status.
  [[nodiscard]] std::expected<int, int> wait();
  // SIGKILL to the child alone; nothing once it has been reaped.
  [[nodiscard]] std::expected<void, int> kill();
  // Lets the child run on beyond this object, which forgets it (no kill, no wait); its pid.
  pid_t release();

 private:
  void dispose();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  std::optional<int> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

struct CapturedRun {
  int wait_status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

enum class CaptureError {
  kSpawn,    // errno in `error`
  kIo,       // errno in `error`
  kTimeout,  // the child ran past the limit, or the caller asked it to stop; its group was killed
};

struct CaptureFailure {
  CaptureError kind = CaptureError::kSpawn;
  int error = 0;
};

// Runs a short-lived command with stdout and stderr piped (the command's own choices for them are
// replaced), reading both while it runs. Returns once the child has exited and what it left in the
// pipes is read: a pipe kept open by a grandchild does not hold the caller. Of each stream at
// most `keep_bytes` are kept; the rest is read and dropped, so a talkative child never blocks.
// Once `stop` (when given) is set, nothing is started and a running child is ended as at the
// limit.
[[nodiscard]] std::expected<CapturedRun, CaptureFailure> run_and_capture(
    ChildCommand command, std::chrono::milliseconds limit, std::size_t keep_bytes = SIZE_MAX,
    const std::atomic<bool>* stop = nullptr);

}  // namespace dravon
