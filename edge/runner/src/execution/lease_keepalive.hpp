#pragma once

// The lease of a running attempt is renewed on a thread of its own; a lease it could not keep
// reaches the attempt through the shared keep-alive state.

#include <atomic>
#include <chrono>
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
  // The longest sleep between looks at the stop flags.
  std::chrono::milliseconds slice{50};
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

// Sets the attempt's local stop flag when dropped, so the keep-alive ends with the attempt on
// every path.
class LeaseKeepaliveStop {
 public:
  explicit LeaseKeepaliveStop(std::atomic<bool>& flag) : flag_(flag) {}
  ~LeaseKeepaliveStop() { (void)flag_.exchange(true); }
  LeaseKeepaliveStop(const LeaseKeepaliveStop&) = delete;
  LeaseKeepaliveStop& operator=(const LeaseKeepaliveStop&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Renews the lease until either flag is seen set or the lease is given up; a lease given up
// leaves its text in `state`.
void keep_lease_alive(const control_plane::ControlPlaneClient& client, std::string_view attempt_id,
                      std::uint64_t fencing_token, const std::atomic<bool>& local_stop,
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
