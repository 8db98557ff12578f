#include "base/os/os.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#ifdef __APPLE__
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/ucred.h>
#endif

namespace dravon::os {

namespace {

#ifndef __APPLE__
std::expected<std::string, int> read_link(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<std::size_t>(n));
    }
    buf.resize(buf.size() * 2);
  }
}
#endif

}  // namespace

std::expected<std::string, int> own_executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(ENAMETOOLONG);
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return std::unexpected(errno);
  return std::string(resolved);
#else
  return read_link("/proc/self/exe");
#endif
}

std::expected<std::string, int> executable_path_of(pid_t pid) {
  if (pid <= 0) return std::unexpected(EINVAL);
#ifdef __APPLE__
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::unexpected(errno != 0 ? errno : ESRCH);
  return std::string(buf, static_cast<std::size_t>(n));
#else
  return read_link("/proc/" + std::to_string(pid) + "/exe");
#endif
}

std::expected<PeerCredentials, int> peer_credentials(int socket_fd) {
  PeerCredentials out;
#ifdef __APPLE__
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno);
  }
  pid_t pid = 0;
  len = sizeof pid;
  if (::getsockopt(socket_fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) {
    return std::unexpected(errno);
  }
  out.pid = pid;
  out.uid = cred.cr_uid;
  out.gid = cred.cr_ngroups > 0 ? cred.cr_groups[0] : 0;
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno);
  }
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
#endif
  return out;
}

std::expected<void, int> durable_flush(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace dravon::os
