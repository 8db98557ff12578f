/*
 * Converts a millisecond time-out into the timeval that setsockopt expects.
 */
#include "bridges/socket_timeout.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace dravon::bridges {

bool set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // Split in two because tv_usec has to stay below one million: 1500 ms becomes 1 second and
  // 500000 microseconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  const timeval value{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(micros.count())};
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace dravon::bridges
