/*
 * Plays an HTTP proxy with one accepting thread and one worker per connection. A worker reads the
 * request head, records its first line, then answers with an error or relays bytes both ways until
 * one side ends. The mutex guards the recorded lines, the stop flag and the list of open
 * descriptors, through which the destructor wakes blocked workers.
 */
#include "testing/proxy_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "testing/http_test_server.hpp"

namespace dravon::testing {

ConnectProxyStub::ConnectProxyStub(std::uint16_t refuse_status, std::uint16_t tunnel_port)
    : refuse_status_(refuse_status), tunnel_port_(tunnel_port) {
  listener_ = listen_on_loopback(port_);
  // Started last, when the listener and the other members it uses are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the sockets down wakes threads blocked on them without freeing the descriptor numbers.
// The acceptor is joined first, so that `workers_` no longer grows while it is walked. The joins
// happen outside the lock, because each worker takes it on its way out.
ConnectProxyStub::~ConnectProxyStub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
}

std::string ConnectProxyStub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxyStub::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ConnectProxyStub::accept_loop() {
  accept_until_stopped(listener_.get(), mutex_, stopping_, [this](int fd) {
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  });
}

void ConnectProxyStub::serve(int fd) {
  UniqueFd client(fd);
  UniqueFd upstream;
  // Forget the descriptors before they close, so that stopping never touches a reused number.
  struct Forget {
    ConnectProxyStub& stub;
    const UniqueFd& a;
    const UniqueFd& b;
    ~Forget() {
      std::lock_guard lock(stub.mutex_);
      std::erase(stub.open_fds_, a.get());
      if (b.valid()) std::erase(stub.open_fds_, b.get());
    }
  } forget{*this, client, upstream};
  std::string head;
  char buffer[16384];
  // The head may arrive in several pieces, and the last may carry bytes beyond it.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  if (!line.starts_with("CONNECT ")) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Port 0 marks a stub made to refuse.
  if (tunnel_port_ == 0) {
    send_all(fd, "HTTP/1.1 " + std::to_string(refuse_status_) +
                     " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  upstream.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(tunnel_port_);
  if (!upstream ||
      ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Checking the flag and registering the socket under one lock leaves no gap: either the
    // destructor finds the descriptor and shuts it down, or this worker sees the flag. Otherwise
    // the endless poll below could keep the join waiting.
    if (stopping_) return;
    open_fds_.push_back(upstream.get());
  }
  if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // Anything the client sent after the CONNECT head already belongs to the tunnel.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty() && !send_all(upstream.get(), early)) return;
  // The two slots are peers: what arrives on slot i goes out on slot 1 - i.
  pollfd fds[2] = {{fd, POLLIN, 0}, {upstream.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error also lead to recv, which returns the remaining bytes or the end.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The end of either side ends the whole tunnel.
      if (got <= 0) return;
      if (!send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace dravon::testing
