#include "execution/running_attempts.hpp"

#include <functional>
#include <iterator>
#include <utility>

namespace dravon::execution_loop {

namespace {

struct Running {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> fences;  // by attempt id
};

// Never destroyed: a claim thread may still end its run while the process exits.
Running& running() {
  static auto* list = new Running();
  return *list;
}

}  // namespace

AttemptMemory& AttemptMemory::of_process() {
  static auto* memory = new AttemptMemory();  // never destroyed, as the running list
  return *memory;
}

void AttemptMemory::left_by_earlier_worker(std::string_view attempt_id, std::uint64_t fence) {
  const std::lock_guard lock(mutex_);
  remember(attempt_id, fence, false);
}

void AttemptMemory::remember(std::string_view attempt_id, std::uint64_t fence, bool settled_here) {
  if (capacity_ == 0) return;
  auto found = attempts_.find(attempt_id);
  if (found == attempts_.end()) {
    order_.emplace_back(attempt_id);
    attempts_.emplace(std::string(attempt_id),
                      Remembered{fence, settled_here, std::prev(order_.end())});
  } else {
    Remembered& known = found->second;
    // An earlier fence tells nothing a later one does not.
    if (fence >= known.fence) {
      known.settled_here = fence > known.fence ? settled_here : known.settled_here || settled_here;
      known.fence = fence;
    }
    order_.splice(order_.end(), order_, known.place);
  }
  while (attempts_.size() > capacity_) {
    attempts_.erase(order_.front());
    order_.pop_front();
  }
}

const AttemptMemory::Remembered* AttemptMemory::find(std::string_view attempt_id) const {
  const auto found = attempts_.find(attempt_id);
  return found == attempts_.end() ? nullptr : &found->second;
}

std::expected<RunningAttempt, AttemptHeld> RunningAttempt::enter(std::string_view attempt_id,
                                                                 std::uint64_t fencing_token,
                                                                 AttemptMemory* memory) {
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  if (const auto found = list.fences.find(attempt_id); found != list.fences.end()) {
    return std::unexpected(AttemptHeld{AttemptHeld::Why::kRunning, found->second});
  }
  bool earlier_run = false;
  if (memory != nullptr) {
    const std::lock_guard remembered(memory->mutex_);
    if (const AttemptMemory::Remembered* known = memory->find(attempt_id)) {
      if (known->settled_here && fencing_token <= known->fence) {
        return std::unexpected(AttemptHeld{AttemptHeld::Why::kSettled, known->fence});
      }
      if (!known->settled_here && fencing_token < known->fence) {
        return std::unexpected(AttemptHeld{AttemptHeld::Why::kEarlierWorker, known->fence});
      }
      earlier_run = !known->settled_here && fencing_token == known->fence;
    }
  }
  list.fences.emplace(std::string(attempt_id), fencing_token);
  return RunningAttempt(std::string(attempt_id), fencing_token, memory, earlier_run);
}

RunningAttempt::RunningAttempt(RunningAttempt&& other) noexcept
    : attempt_id_(std::move(other.attempt_id_)),
      fence_(other.fence_),
      memory_(other.memory_),
      run_by_earlier_worker_(other.run_by_earlier_worker_),
      held_(std::exchange(other.held_, false)) {}

RunningAttempt::~RunningAttempt() {
  if (!held_) return;
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  // Settled before its place is given up: an answer naming it finds one or the other.
  if (memory_ != nullptr) {
    const std::lock_guard remembered(memory_->mutex_);
    memory_->remember(attempt_id_, fence_, true);
  }
  list.fences.erase(attempt_id_);
}

}  // namespace dravon::execution_loop
