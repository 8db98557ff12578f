#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dravon::egress_broker {

// Where the request parser reads from: the agent's socket, or memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the stream; the errno of a failure (a read
  // interrupted by a signal is repeated, never reported).
  [[nodiscard]] virtual std::expected<std::size_t, int> read(std::span<char> buffer) = 0;
};

// Blocking reads from a connected socket, all of them within one time limit from the
// source's creation: a peer that drips a byte now and then cannot hold a connection longer
// than a silent one. Running out of time is EAGAIN.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, std::chrono::milliseconds limit)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + limit) {}
  [[nodiscard]] std::expected<std::size_t, int> read(std::span<char> buffer) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

// Hands out fixed bytes in pieces of chosen sizes (cycled), then either the end of the stream
// or `error_at_end`; counts what was handed out.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::vector<std::size_t> pieces = {},
                        int error_at_end = 0)
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)), error_at_end_(error_at_end) {}
  [[nodiscard]] std::expected<std::size_t, int> read(std::span<char> buffer) override;
  [[nodiscard]] std::size_t consumed() const { return position_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> pieces_;
  int error_at_end_;
  std::size_t position_ = 0;
  std::size_t next_piece_ = 0;
};

}  // namespace dravon::egress_broker
