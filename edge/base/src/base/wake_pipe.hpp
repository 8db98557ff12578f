#pragma once

#include <chrono>
#include <optional>

#include "base/unique_fd.hpp"

namespace dravon {

// A one-way "stop" that threads sleeping in poll(2) can wait on beside their own descriptors:
// `wake` writes a byte that is never read, so the read end stays readable from then on and every
// wait, present or later, returns at once. `wake` is async-signal-safe.
class WakePipe {
 public:
  // Nothing when the system has no descriptors left.
  [[nodiscard]] static std::optional<WakePipe> create();

  void wake() const;
  [[nodiscard]] bool woken() const;
  // The end to poll for POLLIN.
  [[nodiscard]] int fd() const { return read_.get(); }

  // Waits until `fd` has one of `events`, the pipe is woken or the deadline passes (none: no
  // deadline). The events that came on `fd`; 0 when woken or out of time.
  [[nodiscard]] short wait(int fd, short events,
                           std::optional<std::chrono::steady_clock::time_point> deadline) const;

 private:
  WakePipe(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace dravon
