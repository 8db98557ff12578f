#pragma once

#include <chrono>

// Per-call time-outs on a blocking socket, for the bridges' one-shot exchanges.
namespace dravon::bridges {

// Sets SO_RCVTIMEO or SO_SNDTIMEO (`option`) to `timeout`; false when the system refused.
[[nodiscard]] bool set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout);

}  // namespace dravon::bridges
