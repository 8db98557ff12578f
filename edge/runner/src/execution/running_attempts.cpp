#include "execution/running_attempts.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "base/text_forms.hpp"
#include "execution/settled_attempts.hpp"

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
  const TimePoint now = now_();
  forget_old(now);
  remember(attempt_id, fence, false, now);
}

void AttemptMemory::keep_on_disk(const std::filesystem::path& root,
                                 const std::function<void(std::string_view)>& lines) {
  const std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  forget_old(now);
  record_root_ = root;
  record_lines_ = lines;
  const auto kept_from =
      std::chrono::duration_cast<std::chrono::seconds>((now - kSettledLife).time_since_epoch())
          .count();
  auto read = read_settled(root, kept_from);
  if (!read) {
    // The worker runs on: it knows only what it settles itself, and adds that to the record, which
    // it never rewrites then (what it could not read may still be there for a later worker).
    if (lines) lines(read.error() + "；本次只记得此后结束的执行");
    return;
  }
  if (read->damaged > 0 && lines) {
    lines("已结束执行的记录 " + text_forms::shown_text((root / kSettledAttemptsFile).string()) +
          " 有 " + std::to_string(read->damaged) + " 行无法读取，已略过；其余照旧有效");
  }
  for (const SettledLease& lease : read->leases) {
    remember(lease.attempt_id, lease.fence, true,
             TimePoint(std::chrono::seconds(lease.settled_at)));
  }
  record_read_ = true;
  // Written anew at once: stale and damaged lines go, and a line a crash cut is ended. Where there
  // is no record yet there is nothing to rewrite: the first settle makes it.
  if (read->found) (void)rewrite_record();
}

bool AttemptMemory::rewrite_record() {
  std::vector<SettledLease> leases;
  for (const std::string& attempt : order_) {
    const Remembered& known = attempts_.find(attempt)->second;
    if (!known.settled_here) continue;
    leases.push_back(SettledLease{
        attempt, known.fence,
        std::chrono::duration_cast<std::chrono::seconds>(known.at.time_since_epoch()).count()});
  }
  if (auto replaced = replace_settled(*record_root_, leases); !replaced) {
    if (record_lines_) record_lines_(replaced.error());
    return false;
  }
  record_line_count_ = leases.size();
  record_cut_ = false;
  return true;
}

void AttemptMemory::settled(std::string_view attempt_id, std::uint64_t fence) {
  const std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  forget_old(now);
  remember(attempt_id, fence, true, now);
  if (!record_root_) return;
  // Rewritten once stale lines outnumber the kept ones, so that a busy worker's record holds about
  // as much as its memory.
  if (record_read_ && record_line_count_ >= 2 * attempts_.size() + 1024 && rewrite_record()) return;
  const SettledLease lease{
      std::string(attempt_id), fence,
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
  if (auto appended = append_settled(*record_root_, lease, record_cut_); !appended) {
    record_cut_ = true;
    if (record_lines_) record_lines_(appended.error());
    return;
  }
  record_cut_ = false;
  ++record_line_count_;
}

void AttemptMemory::remember(std::string_view attempt_id, std::uint64_t fence, bool settled_here,
                             TimePoint at) {
  auto found = attempts_.find(attempt_id);
  if (found != attempts_.end()) {
    Remembered& known = found->second;
    // An earlier fence tells nothing a later one does not.
    if (fence < known.fence) return;
    settled_here = fence > known.fence ? settled_here : known.settled_here || settled_here;
    at = std::max(at, known.at);
    order_.erase(known.place);
    attempts_.erase(found);
  }
  // In the order of their times, the latest last: one read from the record may be older than
  // those the start-up sweep found.
  auto place = order_.end();
  while (place != order_.begin() && attempts_.find(*std::prev(place))->second.at > at) --place;
  place = order_.emplace(place, attempt_id);
  attempts_.emplace(std::string(attempt_id), Remembered{fence, settled_here, at, place});
}

void AttemptMemory::forget_old(TimePoint now) {
  while (!order_.empty()) {
    const auto oldest = attempts_.find(order_.front());
    if (now - oldest->second.at < kSettledLife) return;
    attempts_.erase(oldest);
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
    memory->forget_old(memory->now_());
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
      settled_(other.settled_),
      held_(std::exchange(other.held_, false)) {}

void RunningAttempt::settle() {
  if (!held_ || std::exchange(settled_, true)) return;
  if (memory_ != nullptr) memory_->settled(attempt_id_, fence_);
}

RunningAttempt::~RunningAttempt() {
  if (!held_) return;
  // Settled before its place is given up: an answer naming it finds one or the other.
  settle();
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  list.fences.erase(attempt_id_);
}

}  // namespace dravon::execution_loop
