#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "base/unique_fd.hpp"

// Children of the runner, each the leader of its own process group, ended as a whole group; and
// the keeper, a small process of the runner's own program that, once configured, starts each
// such child as its own child, takes in the orphans the child's descendants leave (Linux), ends
// all of them when the tree ends, and ends them as well when the runner dies without cleaning up.
//
// Every signal and liveness probe goes through kill(2) with the target checked (never 0 or 1);
// only the process listings run the system's `ps` and `pgrep`.
namespace dravon::process_tree {

struct ProcessTreeError {
  std::string message;
};

// The failures of this module that are sentences of its own (the others wrap a system error).
enum class TreeFailure {
  kKeeperEnded,         // the keeper was killed while its command ran
  kKeeperStopped,       // the keeper was stopped by a signal and answers no more
  kForeignProcessView,  // /proc shows another pid namespace than this process's, or is missing
};
[[nodiscard]] ProcessTreeError tree_failure(TreeFailure failure);

struct TerminationReport {
  std::vector<pid_t> signalled_pids;
  bool root_exited = true;
  bool forced = false;
};

enum class Signal { kTerm, kKill };

// The argument marker of the hidden keeper mode.
inline constexpr const char* kWatchdogMarker = "__dravon_process_watchdog";

// The environment variable each keeper gives its command, and so all that the command starts
// without clearing its environment (see keeper_mark). It tells what a keeper that was killed
// leaves behind (the keeper's orphans went to its runner, or to init once the runner was killed
// too).
inline constexpr const char* kKeeperMark = "DRAVON_RUN_KEEPER";

// Sets, once per process, the state folder of the installation whose runner this is: its
// identity (device and inode) goes into every mark, and only marks that name it are judged here.
// It is the one installation of base/installation_mark, which the workspaces' run marks name too.
[[nodiscard]] std::expected<void, int> configure_keeper_installation(
    const std::string& state_folder);

// The mark of this runner's keeper `keeper` (base/installation_mark), with 0 for a namespace or
// installation not known (a mark no sweep judges); empty once the keeper has ended.
[[nodiscard]] std::string keeper_mark(pid_t keeper);

// The mark of this process in the same form: what this runner writes its name into where a later
// runner of its installation must tell whether the writer still runs.
[[nodiscard]] std::string own_process_mark();
// Whether `mark` names a process of this installation and pid namespace that no longer runs;
// false for a mark of another form, namespace or installation, and before the installation is
// configured.
[[nodiscard]] bool marks_gone_process_of_this_installation(std::string_view mark);

// How often at most the runner looks at a keeper while its command runs (`try_wait`): its
// children, and whether it was stopped.
inline constexpr std::chrono::milliseconds kKeeperLook{100};
// How long a keeper may stay stopped before its run fails: a short pause (a debugger's, a busy
// machine's job control) does not decide a run.
inline constexpr std::chrono::milliseconds kKeeperStoppedLimit{2000};

// Whether this process can watch over the trees it starts: on Linux the process listings come
// from /proc, whose numbers must be those of this process's own pid namespace (a pid namespace
// entered without mounting its own /proc shows the outer one's, whose numbers name other
// processes). kForeignProcessView otherwise.
[[nodiscard]] std::expected<void, ProcessTreeError> check_process_view();

// The runner's side of one keeper: the keeper's process and the socket to it, over which the
// command goes out and its pid, its wait status and the pids signalled at its end come back.
class Keeper {
 public:
  Keeper() = default;
  // Starts `executable` in the keeper mode, with the command's environment, directory and
  // standard streams, and has it start the command; returns once the command runs.
  [[nodiscard]] static std::expected<Keeper, ProcessTreeError> start(const std::string& executable,
                                                                     ChildCommand command);

  [[nodiscard]] pid_t pid() const { return command_pid_; }
  [[nodiscard]] pid_t keeper_pid() const { return keeper_.pid(); }
  [[nodiscard]] bool running() const { return keeper_.valid() && !keeper_.reaped(); }
  [[nodiscard]] ChildProcess& process() { return keeper_; }

  // Nothing while the command runs, else its wait status.
  [[nodiscard]] std::expected<std::optional<int>, ProcessTreeError> try_wait();
  // The signal that ended the command, once `try_wait` has seen it end by one.
  [[nodiscard]] std::optional<int> end_signal() const;
  // Has the keeper end the command and everything below it or handed to it (TERM, up to `grace`,
  // KILL), each pass listing afresh until none runs, and waits for the keeper to exit. A keeper
  // that was stopped (or does not finish) has all below it ended from here and is then killed.
  // What a killed keeper kept is left to this process: what it was last seen keeping, and what
  // carries its mark.
  [[nodiscard]] TerminationReport end(std::chrono::milliseconds grace);

 private:
  // Takes what the keeper has sent, waiting up to `wait`; false once it has closed the socket.
  bool receive(std::chrono::milliseconds wait);
  // Notes the keeper's children and whether it is stopped: now, or at most once a look period.
  void look(bool now);
  // Seen stopped at every look for at least kKeeperStoppedLimit.
  [[nodiscard]] bool stopped_too_long() const;

  ChildProcess keeper_;
  std::string mark_;
  UniqueFd channel_;
  pid_t command_pid_ = -1;
  std::optional<int> status_;
  std::optional<int> start_error_;
  std::string partial_;
  TerminationReport report_;
  // The keeper's children (pid and start time) when last looked at, and since when it has been
  // seen stopped.
  std::vector<std::pair<pid_t, std::uint64_t>> kept_;
  std::optional<std::chrono::steady_clock::time_point> stopped_since_;
  std::chrono::steady_clock::time_point next_look_{};
  // The start time of the command, and the listing of this process's orphans made last before the
  // keeper was seen alive: once the keeper is killed, what its run leaves comes here, and an
  // orphan first listed after that one and started since the command is the run's.
  std::uint64_t command_started_ = 0;
  std::uint64_t alive_listing_ = 0;
};

// The hidden keeper mode: keeps the command that descriptor 3 carries (see Keeper); the exit code.
[[nodiscard]] int run_keeper();

class ProcessTree {
 public:
  ~ProcessTree();
  ProcessTree(ProcessTree&& other) noexcept;
  ProcessTree& operator=(ProcessTree&& other) noexcept;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Starts the command as the leader of a new process group (its own choice of group is
  // overridden), below a keeper of its own once one is configured.
  [[nodiscard]] static std::expected<ProcessTree, ProcessTreeError> spawn_command_internal(
      ChildCommand command);
  // A tree over an already spawned child; without a group of its own it is ended process by
  // process through its descendants.
  [[nodiscard]] static ProcessTree adopt(ChildProcess root);

  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] std::optional<pid_t> process_group() const { return group_; }
  // The keeper's pid while the tree has one.
  [[nodiscard]] std::optional<pid_t> watchdog_pid() const;

  // Each pipe once; an invalid descriptor when it was not piped or is already taken.
  [[nodiscard]] UniqueFd take_stdin() { return streams().take_stdin(); }
  [[nodiscard]] UniqueFd take_stdout() { return streams().take_stdout(); }
  [[nodiscard]] UniqueFd take_stderr() { return streams().take_stderr(); }

  // Nothing while the root runs, else its exit code (137 for a death by a signal).
  [[nodiscard]] std::expected<std::optional<int>, ProcessTreeError> try_wait();
  // The signal that ended the root, once `try_wait` has seen it end by one.
  [[nodiscard]] std::optional<int> end_signal() const {
    return keeper_ ? keeper_->end_signal() : root_.end_signal();
  }

  // With a keeper, the keeper ends all of the tree (see Keeper::end). Without one: TERM to the
  // group, up to `grace` for it to vanish, then KILL; the root is reaped; then the same for what
  // was seen below the root outside its group.
  [[nodiscard]] std::expected<TerminationReport, ProcessTreeError> terminate(
      std::chrono::milliseconds grace);

 private:
  explicit ProcessTree(ChildProcess root);
  explicit ProcessTree(Keeper keeper);
  // The process whose pipes the tree's standard streams are: the root, or its keeper.
  ChildProcess& streams() { return keeper_ ? keeper_->process() : root_; }

  std::expected<std::optional<int>, ProcessTreeError> poll_root();
  // Reaps the root first (an unreaped root keeps its group alive), then probes the group; once
  // seen gone, the group id is never used again.
  bool group_alive();
  std::expected<TerminationReport, ProcessTreeError> terminate_group(
      bool root_had_exited, std::chrono::milliseconds grace);
  std::expected<TerminationReport, ProcessTreeError> terminate_descendants(
      bool root_had_exited, std::chrono::milliseconds grace);

  ChildProcess root_;
  std::optional<Keeper> keeper_;
  std::optional<pid_t> group_;
  bool group_gone_ = false;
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

// Makes this process the reaper of its descendants' orphans (Linux): what a child that is not a
// kept tree (or a keeper that was killed) leaves stays reachable; `try_wait` reaps those that have
// ended now and then, and `end_adopted_orphans` ends the rest. A kept tree's orphans go to its
// keeper instead, which tells them apart from every other tree's.
[[nodiscard]] std::expected<void, ProcessTreeError> adopt_orphaned_descendants();

// Ends and reaps every orphan handed to this process and what runs below it, listing afresh until
// none runs (TERM, up to `grace`, then KILL): for a worker that stops, after its runs have ended.
void end_adopted_orphans(std::chrono::milliseconds grace);

// Lists the orphans handed to this process (once it adopts them), reaps those that have ended and
// notes, for each running one, the first listing that saw it; the number of this listing (0 while
// nothing is adopted). Listings are numbered from 1 upwards, process-wide.
std::uint64_t note_adopted_orphans();
// After a listing of its own: the running orphans handed to this process that no listing up to
// `listing` saw and that started at or after `started` (a start time as os::ProcessStatus has it).
[[nodiscard]] std::vector<pid_t> orphans_adopted_since(std::uint64_t listing,
                                                       std::uint64_t started);

// Ends every process of this account and pid namespace that carries the mark of a keeper of this
// installation and pid namespace that no longer runs, and all below it (see end_until_none): what
// a run left when its keeper and then its runner were killed. A keeper runs while its pid names a
// process that started at the recorded time: the trees of live keepers, this runner's or
// another's, are never touched, nor is what carries a mark of another form, namespace or
// installation. Nothing is judged before the installation is configured. For a runner that
// starts.
void end_left_by_gone_keepers(std::chrono::milliseconds grace);

// Ends what `roots` lists and all that runs below it, listing afresh each pass until nothing runs:
// TERM to each process when first seen, KILL to all once `grace` has passed since the first TERM
// (for a second more, two while new ones still show); `reap` runs before each listing. The pids
// signalled, and whether KILL was needed.
struct Sweep {
  std::vector<pid_t> signalled;
  bool forced = false;
};
[[nodiscard]] Sweep end_until_none(const std::function<std::vector<pid_t>()>& roots,
                                   const std::function<void()>& reap,
                                   std::chrono::milliseconds grace);

// Sets, once per process, the executable started in the hidden keeper mode.
[[nodiscard]] std::expected<void, std::string> configure_parent_watchdog(const std::string& path);
// The configured keeper executable, if any.
[[nodiscard]] std::optional<std::string> parent_watchdog_executable();

}  // namespace dravon::process_tree
