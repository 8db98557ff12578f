#pragma once

// The attempts this runner runs now, and those it remembers. A claim answer may name one of them
// again (a platform that answers twice, a request it acted on twice, a lease an earlier worker of
// the installation held when it was killed). Two runs of one attempt would share its workspace, and
// a second run under a fence already used would send its usage event ids and message batch numbers
// again with other content: nothing starts for such an answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dravon::execution_loop {

// What a worker remembers of the attempts it no longer runs, for its life: each attempt it settled
// here and the fence it settled under, and each one an earlier worker of its installation was
// running when it ended without settling it (its run mark found at the start). Only the most
// recent `capacity` attempts are kept, the oldest forgotten first. Thread-safe.
class AttemptMemory {
 public:
  static constexpr std::size_t kRemembered = 4096;

  explicit AttemptMemory(std::size_t capacity = kRemembered) : capacity_(capacity) {}
  AttemptMemory(const AttemptMemory&) = delete;
  AttemptMemory& operator=(const AttemptMemory&) = delete;

  // The one memory of the worker this process is.
  [[nodiscard]] static AttemptMemory& of_process();

  // An earlier worker of the installation began the attempt's run under `fence` and ended with it
  // unsettled. Kept with the highest fence known.
  void left_by_earlier_worker(std::string_view attempt_id, std::uint64_t fence);

 private:
  friend class RunningAttempt;

  struct Remembered {
    std::uint64_t fence = 0;
    bool settled_here = false;
    std::list<std::string>::iterator place;
  };

  // Called with the mutex held.
  void remember(std::string_view attempt_id, std::uint64_t fence, bool settled_here);
  [[nodiscard]] const Remembered* find(std::string_view attempt_id) const;

  std::size_t capacity_;
  std::mutex mutex_;
  std::list<std::string> order_;  // attempt ids, the least recently remembered first
  std::map<std::string, Remembered, std::less<>> attempts_;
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
  bool held_ = true;
};

}  // namespace dravon::execution_loop
