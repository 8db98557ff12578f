/*
 * Supplies bytes from a socket until a fixed deadline, or from memory in set piece sizes; both
 * report a count, 0 at the end, or an errno value.
 */
#include "egress_broker/byte_source.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dravon::egress_broker {

std::expected<std::size_t, int> SocketSource::read(std::span<char> buffer) {
  for (;;) {
    // Recomputed on each pass, so interrupted waits do not extend the deadline; rounding up turns
    // 0.4 ms left into a 1 ms wait, not an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(EAGAIN);
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (ready == 0) return std::unexpected(EAGAIN);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> MemorySource::read(std::span<char> buffer) {
  if (position_ == bytes_.size()) {
    if (error_at_end_ != 0) return std::unexpected(error_at_end_);
    return 0;
  }
  std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (!pieces_.empty()) {
    // Sizes are used in rotation, and the floor of 1 keeps a zero from reading as the end: {3, 0}
    // over 5 bytes gives 3, 1, 1.
    const std::size_t piece = std::max<std::size_t>(1, pieces_[next_piece_ % pieces_.size()]);
    ++next_piece_;
    n = std::min(n, piece);
  }
  std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

}  // namespace dravon::egress_broker
