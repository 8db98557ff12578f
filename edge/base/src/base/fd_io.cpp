/*
 * Writes a whole buffer to a descriptor and reads a whole file into memory, handing failures back
 * as errno values. Both write functions share one loop, which resumes after interrupted and
 * partial writes and, given a deadline, waits for room when the descriptor is full. Bytes written
 * before a failure stay written, and their count is not reported.
 */
#include "base/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace dravon {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` takes more bytes or `deadline` passes; an errno value on failure.
int await_room(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. The 60000 ms
    // cap keeps the value within poll's int: with 150 s left, the loop polls for 60, 60 and then
    // 30 s.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) return 0;  // writable, or an error the next write reports
  }
}

std::expected<void, int> write_loop(int fd, std::string_view data,
                                    const Clock::time_point* deadline) {
#ifdef __APPLE__
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
#else
  // Block SIGPIPE for this thread so a gone reader shows as EPIPE; a SIGPIPE raised by our own
  // write is then taken off the pending set before the mask is restored.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  // Standard signals do not queue, so a SIGPIPE that was already pending cannot be told from ours
  // and has to be left in place.
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
#endif
  int failure = 0;
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Without a deadline, a full non-blocking descriptor fails with EAGAIN. The deadline is
      // consulted only here, so it does not cut short a write that itself blocks.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline != nullptr) {
        failure = await_room(fd, *deadline);
        if (failure != 0) break;
        continue;
      }
      failure = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
#ifndef __APPLE__
  if (failure == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  if (failure != 0) return std::unexpected(failure);
  return {};
}

}  // namespace

std::expected<void, int> write_all(int fd, std::string_view data) {
  return write_loop(fd, data, nullptr);
}

std::expected<void, int> write_all_until(int fd, std::string_view data,
                                         Clock::time_point deadline) {
  return write_loop(fd, data, &deadline);
}

std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          std::uint64_t max_bytes, Links links) {
  const int flags = O_RDONLY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append: exactly `max_bytes` passes, one byte more gives EFBIG, and the
    // text exceeds the limit by at most one buffer.
    if (bytes.size() > max_bytes) {
      error = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  return bytes;
}

}  // namespace dravon
