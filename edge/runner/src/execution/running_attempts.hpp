#pragma once

// The attempts this runner runs now, and those it remembers. A claim answer may name one of them
// again (a platform that answers twice, a request it acted on twice, a lease an earlier worker of
// the installation held when it was killed). Two runs of one attempt would share its workspace, and
// a second run under a fence already used would send its usage event ids and message batch numbers
// again with other content: nothing starts for such an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/workspace_removal.hpp"

namespace dravon::execution_loop {

// What a worker remembers of the attempts it no longer runs: each attempt settled here (reported,
// given back, or handed to a person) and the fence it was settled under, and each one an earlier
// worker of its installation was running when it ended without settling it (its run mark found at
// the start). Each is kept kSettledLife from when it was settled or found, whatever the number:
// as long as a run mark outlives its folder, the time in which the platform may hand its lease
// back. Kept on disk (keep_on_disk), the attempts settled here outlive the worker: a later worker
// of the installation reads them as it starts. Thread-safe.
class AttemptMemory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds kSettledLife = sandbox::kLeftRunMarkLife;

  explicit AttemptMemory(Clock now = [] { return std::chrono::system_clock::now(); })
      : now_(std::move(now)) {}
  AttemptMemory(const AttemptMemory&) = delete;
  AttemptMemory& operator=(const AttemptMemory&) = delete;

  // The one memory of the worker this process is.
  [[nodiscard]] static AttemptMemory& of_process();

  // Reads the attempts earlier workers settled from the record below the workspaces root
  // (settled_attempts), rewrites it without those settled longer ago than kSettledLife, and from
  // now on adds each attempt settled here to it before the run's workspace and mark go. A record
  // that cannot be read costs one line to `lines`, and is then only added to, never rewritten; of
  // one with lines that cannot be read, the rest is kept, and a line says so. One that cannot be
  // written to costs a line for each settle it could not keep, which the memory holds all the same.
  // Called once, before any claim.
  void keep_on_disk(const std::filesystem::path& root,
                    const std::function<void(std::string_view)>& lines);

  // An earlier worker of the installation began the attempt's run under `fence` and ended with it
  // unsettled. Kept with the highest fence known.
  void left_by_earlier_worker(std::string_view attempt_id, std::uint64_t fence);

 private:
  friend class RunningAttempt;

  using TimePoint = std::chrono::system_clock::time_point;

  struct Remembered {
    std::uint64_t fence = 0;
    bool settled_here = false;
    TimePoint at;
    std::list<std::string>::iterator place;
  };

  // Called with the mutex held. `at` is when it was settled or found.
  void remember(std::string_view attempt_id, std::uint64_t fence, bool settled_here, TimePoint at);
  // Forgets what is older than kSettledLife; called with the mutex held.
  void forget_old(TimePoint now);
  [[nodiscard]] const Remembered* find(std::string_view attempt_id) const;
  // Records the attempt as settled here under `fence`, in memory and then on disk.
  void settled(std::string_view attempt_id, std::uint64_t fence);
  // Rewrites the record from memory, whether it could; called with the mutex held.
  bool rewrite_record();

  Clock now_;
  std::mutex mutex_;
  std::list<std::string> order_;  // attempt ids, the least recently settled or found first
  std::map<std::string, Remembered, std::less<>> attempts_;
  // The workspaces root whose record keeps the attempts settled here, once keep_on_disk named it.
  std::optional<std::filesystem::path> record_root_;
  std::function<void(std::string_view)> record_lines_;
  // Whether the record was read whole as the worker started: only then is it ever rewritten.
  bool record_read_ = false;
  // Lines in the record, for rewriting it once most of them are stale.
  std::size_t record_line_count_ = 0;
  // Whether the last write failed, perhaps leaving part of a line.
  bool record_cut_ = false;
};

// Why a claim answer starts nothing: a run of its attempt holds a place here, or the attempt was
// settled here, or an earlier worker ran it, under `fence`.
struct AttemptHeld {
  enum class Why : std::uint8_t { kRunning, kSettled, kEarlierWorker };
  Why why = Why::kRunning;
  std::uint64_t fence = 0;
};

// An attempt's place among those running, held from before its start is confirmed until its end
// is settled, its workspace included; given up when destroyed, when the memory it entered with
// records the attempt as settled under its fence.
class RunningAttempt {
 public:
  RunningAttempt(RunningAttempt&& other) noexcept;
  RunningAttempt& operator=(RunningAttempt&&) = delete;
  RunningAttempt(const RunningAttempt&) = delete;
  RunningAttempt& operator=(const RunningAttempt&) = delete;
  ~RunningAttempt();

  // The attempt's place, or why there is none: a run of it holds one already, whatever its fence;
  // or `memory` (when given) has it settled under this fence or a later one; or an earlier worker
  // ran it under a later fence. A later fence (a new lease of the attempt) enters. Thread-safe, one
  // list of running attempts for the whole process.
  [[nodiscard]] static std::expected<RunningAttempt, AttemptHeld> enter(
      std::string_view attempt_id, std::uint64_t fencing_token, AttemptMemory* memory = nullptr);

  // Records the attempt as settled under its fence in the memory it entered with, and in that
  // memory's record on disk: done once its end is settled with the platform and before its
  // workspace and run mark go, so that a worker killed in between leaves one or the other. Done
  // when destroyed otherwise.
  void settle();

  // Whether an earlier worker of the installation ran the attempt under this very fence: its usage
  // event ids and batch numbers may have gone out, so the lease is not to be run again here.
  [[nodiscard]] bool run_by_earlier_worker() const { return run_by_earlier_worker_; }

 private:
  RunningAttempt(std::string attempt_id, std::uint64_t fence, AttemptMemory* memory,
                 bool run_by_earlier_worker)
      : attempt_id_(std::move(attempt_id)),
        fence_(fence),
        memory_(memory),
        run_by_earlier_worker_(run_by_earlier_worker) {}

  std::string attempt_id_;
  std::uint64_t fence_ = 0;
  AttemptMemory* memory_ = nullptr;
  bool run_by_earlier_worker_ = false;
  bool settled_ = false;
  bool held_ = true;
};

}  // namespace dravon::execution_loop
