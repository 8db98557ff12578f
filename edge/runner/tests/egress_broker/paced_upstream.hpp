#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/http_test_server.hpp"

namespace dravon::egress_broker::test {

// A platform stand-in that answers one connection step by step: bytes, pauses, and gates the
// test opens, so heads can be split, bodies dripped and streams stalled.
class PacedUpstream {
 public:
  struct Step {
    std::string bytes;                  // written as they are
    std::chrono::milliseconds pause{};  // then waited
    bool gate = false;                  // then wait until the test opens the next gate
  };

  explicit PacedUpstream(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedUpstream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ++gates_open_;
    }
    changed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Lets the script past its next gate.
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      ++gates_open_;
    }
    changed_.notify_all();
  }

  // True once the broker closed the upstream connection (seen after the script ran out or
  // while it waits at a gate).
  [[nodiscard]] bool wait_for_close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return peer_closed_; });
  }

 private:
  void serve() {
    UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
    if (!fd) return;
    // The request: its head, then as many body bytes as it announces.
    std::string request;
    char buffer[8192];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t gates_passed = 0;
    for (const Step& step : steps_) {
      if (!step.bytes.empty()) testing::send_all(fd.get(), step.bytes);
      if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
      if (step.gate) {
        ++gates_passed;
        if (!await_gate(fd.get(), gates_passed)) return;
      }
    }
    await_gate(fd.get(), SIZE_MAX);
  }

  // Waits for the gate, watching the connection; false once the peer has closed it.
  bool await_gate(int fd, std::size_t gate) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (stopping_ || gates_open_ >= gate) return !stopping_;
      }
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 10) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          {
            std::lock_guard lock(mutex_);
            peer_closed_ = true;
          }
          changed_.notify_all();
          return false;
        }
      }
    }
  }

  std::vector<Step> steps_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t gates_open_ = 0;
  bool stopping_ = false;
  bool peer_closed_ = false;
  std::thread thread_;
};

}  // namespace dravon::egress_broker::test
