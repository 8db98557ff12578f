#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::testing {

// The desktop application's side of the runtime hand-off, on a Unix socket: every connection
// gets one registration for `server_url` with `credential`, echoing the nonce and binding of the
// request, as a desktop session that stays signed in does.
class HandoffDesktop {
 public:
  HandoffDesktop(std::string server_url, std::string credential, std::uint64_t total_slots = 1);
  ~HandoffDesktop();
  HandoffDesktop(const HandoffDesktop&) = delete;
  HandoffDesktop& operator=(const HandoffDesktop&) = delete;

  // The three hand-off variables ("NAME=value") of a worker this desktop starts.
  [[nodiscard]] std::vector<std::string> worker_environment() const;
  // Request lines seen so far.
  [[nodiscard]] std::vector<std::string> requests() const;

  static constexpr const char* kTenantId = "0190a5b0-0000-7000-8000-000000000001";
  static constexpr const char* kWorkspaceId = "0190a5b0-0000-7000-8000-000000000002";
  static constexpr const char* kActorId = "0190a5b0-0000-7000-8000-000000000003";
  // The runner id of the worker's claims.
  static constexpr const char* kLogicalRuntimeId = "0190a5b0-0000-7000-8000-000000000004";

 private:
  void serve();

  std::string server_url_;
  std::string credential_;
  std::uint64_t total_slots_;
  std::string directory_;
  std::string socket_path_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace dravon::testing
