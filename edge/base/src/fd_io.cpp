/*
 * Writes from the front of a shrinking view, dropping what each call took; empty input succeeds
 * without a call.
 */
#include "fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace dravon {

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace dravon
