#pragma once

// The lease of a running attempt is renewed on a thread of its own; a lease it could not keep
// reaches the attempt through the shared keep-alive state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/client.hpp"
#include "execution/run_failure.hpp"

namespace dravon::execution_loop {

// Where the keep-alive writes its retry lines; standard error unless a test says otherwise.
using DiagnosticSink = std::function<void(std::string_view)>;

// How often the lease is renewed and how long a run of failed renewals is tolerated. Tests
// shrink it; the runner uses the defaults.
struct KeepaliveTiming {
  std::chrono::milliseconds renewal_interval{10000};
  std::chrono::milliseconds retry_interval{2000};
  // Counted from the last confirmed renewal (initially the thread's start).
  std::chrono::milliseconds give_up_window{25000};
};

// The attempt's own stop. The keep-alive thread sleeps on it between renewals, so it costs
// nothing while it waits and still ends the moment its attempt does.
class AttemptStop {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  // Sleeps until the stop is set or the deadline passes; whether it is set.
  [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable set_;
  bool stopped_ = false;
};

// The failure the keep-alive recorded, if any. Written once by the keep-alive thread, read by
// the attempt.
class LeaseKeepaliveState {
 public:
  void record(std::string failure);
  [[nodiscard]] std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

// Sets the attempt's local stop when dropped, so the keep-alive ends with the attempt on every
// path.
class LeaseKeepaliveStop {
 public:
  explicit LeaseKeepaliveStop(AttemptStop& stop) : stop_(stop) {}
  ~LeaseKeepaliveStop() { stop_.set(); }
  LeaseKeepaliveStop(const LeaseKeepaliveStop&) = delete;
  LeaseKeepaliveStop& operator=(const LeaseKeepaliveStop&) = delete;

 private:
  AttemptStop& stop_;
};

// Renews the lease until the attempt stops, the lease is given up or the runner is stopping; a
// lease given up leaves its text in `state`. The runner's flag is looked at before each renewal,
// so a stopping runner renews nothing more; the thread itself then ends with its attempt.
void keep_lease_alive(const control_plane::ControlPlaneClient& client, std::string_view attempt_id,
                      std::uint64_t fencing_token, const AttemptStop& local_stop,
                      const std::atomic<bool>& runner_stop, LeaseKeepaliveState& state,
                      const KeepaliveTiming& timing, const DiagnosticSink& diagnostics = {});

[[nodiscard]] std::optional<std::string> lease_keepalive_failure(const LeaseKeepaliveState& state);

// Checked before each costly preparation step: the runner is not stopping and the lease is
// still held.
[[nodiscard]] std::expected<void, RunFailure> require_preparation_active(
    const LeaseKeepaliveState& state, const std::atomic<bool>& runner_stop);

// Whole seconds left until `deadline` (seconds since 1970), or the hard time-out once the
// deadline's own second has come.
[[nodiscard]] std::expected<std::chrono::seconds, RunFailure> remaining_execution_time(
    std::uint64_t deadline);

}  // namespace dravon::execution_loop
