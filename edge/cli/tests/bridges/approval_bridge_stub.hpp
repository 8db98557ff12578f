#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

// A loopback TCP approval bridge for tests: takes one line per connection, records it, writes
// the scripted reply (nothing when the reply is empty) and closes the connection.
namespace dravon::bridges_test {

class ApprovalBridgeStub {
 public:
  explicit ApprovalBridgeStub(std::string reply = "{\"granted\":true}\n");
  ~ApprovalBridgeStub();
  ApprovalBridgeStub(const ApprovalBridgeStub&) = delete;
  ApprovalBridgeStub& operator=(const ApprovalBridgeStub&) = delete;

  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  void set_reply(std::string reply);
  // Each request as received, its LF included.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void serve();

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace dravon::bridges_test
