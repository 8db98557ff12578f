#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

// What differs between macOS and Linux, behind one interface.
namespace dravon::os {

// Absolute path of the running executable.
[[nodiscard]] std::expected<std::string, int> own_executable_path();

// Absolute path of the executable of another process.
[[nodiscard]] std::expected<std::string, int> executable_path_of(pid_t pid);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Credentials of the process at the other end of a connected Unix-domain socket.
[[nodiscard]] std::expected<PeerCredentials, int> peer_credentials(int socket_fd);

// Flushes file data to stable storage (F_FULLFSYNC on macOS).
[[nodiscard]] std::expected<void, int> durable_flush(int fd);

}  // namespace dravon::os
