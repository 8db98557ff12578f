#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridges/runtime_handoff.hpp"
#include "daemon/device_config.hpp"

// The small files through which a running task worker announces itself, and the probe that
// tells whether the process they name still runs.
namespace dravon::self_host {

inline constexpr std::string_view kPidFile = "daemon.pid";
inline constexpr std::string_view kIdentityFile = "daemon.identity";
inline constexpr std::string_view kMarkerFile = "daemon.runtime-v2.json";
// Locked by the running `daemon foreground` worker for its whole life and never removed: the
// kernel keeps the lock for the whole machine, whatever pid namespace each worker sees, and drops
// it when the worker ends however it ends.
inline constexpr std::string_view kWorkerLockFile = "daemon.lock";
// The worker that has begun to stop (`encode_worker_id`), written whole by the worker as its stop
// begins and by the command that signalled it; a new worker removes it as it records itself. A
// stopping worker still holds its lock and runs for seconds more, but takes no more work.
inline constexpr std::string_view kStoppingFile = "daemon.stopping";
// The worker the last `daemon start` or `restart` left for the commands run together with it
// (`CommandTurn`), written whole as `encode_left_worker`.
inline constexpr std::string_view kCommandRecordFile = "daemon.command";

// The hand-off worker's record of whom it runs for.
struct ActiveRequesterRuntimeMarker {
  std::uint32_t pid = 0;
  std::uint64_t total_slots = 0;
  runtime_handoff::RuntimeHandoffBinding binding;

  friend bool operator==(const ActiveRequesterRuntimeMarker&,
                         const ActiveRequesterRuntimeMarker&) = default;
};

enum class ProcessLiveness { Alive, Dead, Unknown };

// A worker as a record names it: its pid and when it started (`program_process::start_time_of`),
// which a reused pid does not share.
struct WorkerId {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;

  friend bool operator==(const WorkerId&, const WorkerId&) = default;
};

// "{pid}\n{start}\n".
[[nodiscard]] std::string encode_worker_id(const WorkerId& worker);
// Nothing unless the text is two such whole lines.
[[nodiscard]] std::optional<WorkerId> decode_worker_id(std::string_view text);

// The worker a `daemon start` or `restart` left to the commands run together with it, and when it
// left it, on the clock of process start times (`os::process_clock_now`).
struct LeftWorker {
  WorkerId worker;
  std::uint64_t left_at = 0;

  friend bool operator==(const LeftWorker&, const LeftWorker&) = default;
};

// "{pid}\n{start}\n{left_at}\n".
[[nodiscard]] std::string encode_left_worker(const LeftWorker& left);
// Nothing unless the text is three such whole lines.
[[nodiscard]] std::optional<LeftWorker> decode_left_worker(std::string_view text);
// The live process `pid` as a record names it; nothing once it has ended.
[[nodiscard]] std::optional<WorkerId> worker_id_of(std::uint32_t pid);

// Decimal digits, optionally after one '+', surrounding white space ignored. Only 2 to
// 2147483647 name a worker: 0 and negative ids address process groups, 1 is init.
[[nodiscard]] std::optional<std::uint32_t> parse_pid(std::string_view text);

// Compact JSON: schemaVersion 2, pid, totalSlots, then the binding's seven members.
[[nodiscard]] std::string encode_marker(const ActiveRequesterRuntimeMarker& marker);
// Nothing unless the text is a marker that passes every acceptance rule.
[[nodiscard]] std::optional<ActiveRequesterRuntimeMarker> decode_marker(std::string_view text);

// `daemon.identity`: the pid, the version and, when the system tells it, the start time of the
// process, one per line.
[[nodiscard]] std::string encode_identity(std::uint32_t pid, std::optional<std::uint64_t> start);

// The one test every caller applies before it reports `pid` as the running worker (named by
// `daemon.pid` or the hand-off marker), waits for it or signals it: a live process that holds this
// installation's `daemon.lock` open, whatever program file it runs (an older version installed at
// another path), or that runs this program (`program_process::is_this_program`), and that, when
// `daemon.identity` records a start time for it, started then. Files of an older release, or a
// start cut short between the two writes, record none.
[[nodiscard]] bool is_our_worker(std::uint32_t pid);
// The recorded worker when `is_our_worker` holds for it: CLI_DAEMON_NOT_RUNNING otherwise.
[[nodiscard]] Result<std::uint32_t> live_worker();

// How long a worker refused by the lock waits for the holder to record itself in `daemon.pid`.
inline constexpr std::chrono::milliseconds kLockHolderWait{3000};

// Takes the installation's worker lock in `dir` for the rest of this process's life, the file
// held open: CLI_DAEMON_ALREADY_RUNNING while another process holds it (once the holder has
// recorded itself, or after `holder_wait`), CLI_DAEMON_LOCK_FAILED when the file is a link, no
// regular file or another account's. Taking it again in the process that holds it succeeds.
// Where the file system cannot lock, the pid file alone decides, as before.
[[nodiscard]] Result<void> take_worker_lock(
    const std::filesystem::path& dir, std::chrono::milliseconds holder_wait = kLockHolderWait);
// Lets go of the lock this process took (a start that failed after taking it).
void release_worker_lock();

// Takes the worker lock, then writes `daemon.pid`, `daemon.identity` and, with credentials, the
// marker; refuses while another worker holds the lock or another live worker is recorded.
[[nodiscard]] Result<void> acquire_pid(
    std::span<const runtime_handoff::RequesterRuntimeCredential> credentials,
    std::chrono::milliseconds holder_wait = kLockHolderWait);
// CLI_DAEMON_NOT_RUNNING for a missing, unreadable or unusable `daemon.pid`.
[[nodiscard]] Result<std::uint32_t> read_pid();
// A signal-0 probe of any process: EPERM counts as dead (another user's process), and so does an
// exited process that its parent has not reaped yet. Says nothing about whose process it is.
[[nodiscard]] ProcessLiveness process_liveness(std::uint32_t pid);
// Up to 50 attempts 100 ms apart for a `live_worker`.
[[nodiscard]] Result<std::uint32_t> wait_for_pid();
// The file's first line names the process.
[[nodiscard]] bool file_contains_pid(const std::filesystem::path& path, std::uint32_t pid);
[[nodiscard]] Result<void> clear_daemon_identity();
// Records that the worker `pid` has begun to stop, replacing the record whole so that a reader
// never finds it half written; a failed write only leaves it unsaid.
void mark_worker_stopping(std::uint32_t pid);
// Whether the stopping record names the live worker `pid` by its pid and start time: a record of
// an earlier worker whose pid the system gave again names another process.
[[nodiscard]] bool worker_stopping(std::uint32_t pid);

// A turn of `daemon start`, `stop` or `restart` among those run together: a lock on the
// configuration folder itself, so that a command that writes nothing leaves nothing there, held
// until the record is destroyed. Without the folder, or where the file system cannot lock, no turn
// is taken and the record holds nothing.
struct CommandTurn {
  UniqueFd lock;
  std::filesystem::path record;  // `daemon.command`'s path
  // The worker the command before this one left, when the two ran together: this command waited
  // for that one's turn, or had begun before that one left its worker.
  std::optional<WorkerId> joined;
};
// How long a command waits for its turn before it acts all the same.
inline constexpr std::chrono::milliseconds kCommandTurnWait{60000};
// Waits for the turn; fails only as `config_dir_path` does.
[[nodiscard]] Result<CommandTurn> take_command_turn(
    std::chrono::milliseconds wait = kCommandTurnWait);
// Leaves the worker `pid` to the commands waiting for their turn, as the one they run together
// with; a command that leaves none leaves them nothing.
void leave_worker(const CommandTurn& turn, std::uint32_t pid);
[[nodiscard]] std::optional<ActiveRequesterRuntimeMarker> requester_runtime_marker();
// The marker while `is_our_worker` holds for the process it names.
[[nodiscard]] std::optional<ActiveRequesterRuntimeMarker> live_requester_runtime_marker();
void clear_requester_runtime_marker_for_pid(const std::filesystem::path& dir, std::uint32_t pid);
// True when a marker whose process is gone was removed.
[[nodiscard]] Result<bool> clear_inactive_requester_runtime_marker();
// A live hand-off marker, or the device configuration's `desktopManaged`.
[[nodiscard]] bool desktop_managed_config();

}  // namespace dravon::self_host
