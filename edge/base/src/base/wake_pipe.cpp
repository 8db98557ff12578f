#include "base/wake_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dravon {

std::optional<WakePipe> WakePipe::create() {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return std::nullopt;
    }
  }
  return WakePipe(std::move(read), std::move(write));
}

void WakePipe::wake() const {
  const int saved = errno;
  // A full pipe is already readable, which is all a wake needs.
  (void)!::write(write_.get(), "", 1);
  errno = saved;
}

bool WakePipe::woken() const {
  pollfd entry{read_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

short WakePipe::wait(int fd, short events,
                     std::optional<std::chrono::steady_clock::time_point> deadline) const {
  pollfd entries[2] = {{fd, events, 0}, {read_.get(), POLLIN, 0}};
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return 0;
      // Rounded up, so that a wait never ends just before its deadline and spins; long waits
      // are cut to what poll's int holds and resumed.
      timeout = static_cast<int>(std::min<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1'000'000'000));
    }
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (entries[1].revents != 0) return 0;
    if (entries[0].revents != 0) return entries[0].revents;
  }
}

}  // namespace dravon
