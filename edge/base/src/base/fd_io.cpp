#include "base/fd_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace dravon {

std::expected<void, int> write_all(int fd, std::string_view data) {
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
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
#endif
  int failure = 0;
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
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

}  // namespace dravon
