/*
 * Serves connections one after another on its own thread, while the test reads requests() and
 * changes the reply under the shared mutex. The thread starts only after the listener is ready and
 * its port is known. If setup fails there is no thread, and address() shows port 0.
 */
#include "bridges/approval_bridge_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd_io.hpp"

namespace dravon::bridges_test {

ApprovalBridgeStub::ApprovalBridgeStub(std::string reply) : reply_(std::move(reply)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    listener_.reset();
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ApprovalBridgeStub::~ApprovalBridgeStub() {
  stopping_ = true;
  // The flag is set first; shutting down the listener then wakes the blocked accept4, and serve()
  // sees the flag and returns.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string ApprovalBridgeStub::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ApprovalBridgeStub::set_reply(std::string reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<std::string> ApprovalBridgeStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ApprovalBridgeStub::serve() {
  while (!stopping_) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (stopping_) return;
      continue;
    }
    std::string request;
    char chunk[8192];
    while (request.find('\n') == std::string::npos) {
      const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a client holding its reply can already find its
      // request here.
      requests_.push_back(request);
      // The serving end refuses a line over 1 MiB, its LF included, by closing without a word.
      if (request.size() <= 1048576) reply = reply_;
    }
    if (!reply.empty()) (void)write_all(connection.get(), reply);
  }
}

}  // namespace dravon::bridges_test
