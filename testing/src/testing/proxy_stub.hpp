#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace dravon::testing {

// An HTTP proxy on 127.0.0.1 for tests. A CONNECT request is either refused with a status of
// the test's choosing or tunnelled to 127.0.0.1:<tunnel port>, whatever host it names (so a
// client can reach a loopback server under a DNS name without resolving it). Any other request
// (an absolute-form request for plain HTTP) is recorded and answered 502.
class ConnectProxyStub {
 public:
  // Refuses every CONNECT with `status`.
  static ConnectProxyStub refusing(std::uint16_t status = 403) {
    return ConnectProxyStub(status, 0);
  }
  // Tunnels every CONNECT to 127.0.0.1:port.
  static ConnectProxyStub tunnelling(std::uint16_t port) { return ConnectProxyStub(0, port); }

  ConnectProxyStub(ConnectProxyStub&& other) = delete;
  ~ConnectProxyStub();

  // "http://127.0.0.1:<port>", the value for *_PROXY variables.
  [[nodiscard]] std::string url() const;
  // Request lines received, e.g. "CONNECT platform.test:443 HTTP/1.1".
  [[nodiscard]] std::vector<std::string> request_lines() const;

 private:
  ConnectProxyStub(std::uint16_t refuse_status, std::uint16_t tunnel_port);
  void accept_loop();
  void serve(int fd);

  std::uint16_t refuse_status_;
  std::uint16_t tunnel_port_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::string> lines_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace dravon::testing
