#include "execution/running_attempts.hpp"

#include <functional>
#include <map>
#include <mutex>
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

std::expected<RunningAttempt, std::uint64_t> RunningAttempt::enter(std::string_view attempt_id,
                                                                   std::uint64_t fencing_token) {
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  const auto [entry, added] = list.fences.try_emplace(std::string(attempt_id), fencing_token);
  if (!added) return std::unexpected(entry->second);
  return RunningAttempt(std::string(attempt_id));
}

RunningAttempt::RunningAttempt(RunningAttempt&& other) noexcept
    : attempt_id_(std::move(other.attempt_id_)), held_(std::exchange(other.held_, false)) {}

RunningAttempt::~RunningAttempt() {
  if (!held_) return;
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  list.fences.erase(attempt_id_);
}

}  // namespace dravon::execution_loop
