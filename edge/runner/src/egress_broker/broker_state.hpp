#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/loopback_peer.hpp"
#include "egress_broker/authorization.hpp"
#include "egress_broker/egress_transport.hpp"
#include "egress_broker/refusal_tally.hpp"
#include "process/development_database.hpp"

namespace dravon::egress_broker {

// Requests served at once: a connection takes one of these only once its head is complete and its
// proof checked.
inline constexpr unsigned kMaxConnections = 4;
// Connections still sending their head; a newcomer beyond these cuts the longest-waiting one off.
inline constexpr std::size_t kMaxUnprovenConnections = 16;
// Every connection open at once, whatever its stage; beyond it a connection is closed unread.
inline constexpr unsigned kMaxOpenConnections = 64;
// The whole request, head and body, must arrive within this time.
inline constexpr std::chrono::milliseconds kRequestReadLimit{10'000};

// A set of texts behind its own mutex; every use takes the lock for one operation.
class GuardedSet {
 public:
  // True when the text was not yet there.
  bool insert(std::string text) {
    std::lock_guard lock(mutex_);
    return items_.insert(std::move(text)).second;
  }
  // True when the text was there; it is gone afterwards. Test and removal are one step, so
  // two threads racing for one entry cannot both win.
  bool take(const std::string& text) {
    std::lock_guard lock(mutex_);
    return items_.erase(text) == 1;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> items_;
};

// What the accept thread, every connection thread and the broker handle share. The fields
// above the mutable ones never change after start, so they are read without locking.
struct BrokerState {
  BrokerState() = default;
  BrokerState(const BrokerState&) = delete;
  BrokerState& operator=(const BrokerState&) = delete;
  // Writes the refusals counted since the last summary (failure_log.cpp): the last connection
  // thread may end after the broker has stopped.
  ~BrokerState();

  FrozenUpstream upstream;
  std::string model_path;  // "/{nonce}{gateway_path}/chat/completions"
  std::string api_key;
  std::string host;  // "127.0.0.1:{port}"
  egress_transport::Limits limits;
  std::chrono::milliseconds request_read_limit = kRequestReadLimit;

  GuardedSet approved_e10_digests;
  std::mutex database_host_mutex;
  std::optional<development_database::DevelopmentDatabaseHost> database_host;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> open_connections{0};    // accepted and not yet closed
  std::atomic<std::uint32_t> active_connections{0};  // proven requests being served
  loopback::UnprovenConnections unproven{kMaxUnprovenConnections};
  GuardedSet issued_downloads;  // keyed by the 64-digit download token
  GuardedSet issued_uploads;    // keyed by the whole local upload target
  RefusalTally unproven_refusals;

  // Reading a large JSON body briefly needs about twice its largest string on top of the body;
  // such bodies are parsed one at a time so four of them cannot all peak together.
  std::mutex large_body_mutex;

  // Connection threads stay for the next connection instead of ending, so a connection is
  // handed to a waiting thread rather than to a new one. Every thread serves one connection at
  // a time; there are never more threads than connections open at once.
  std::mutex workers_mutex;
  std::condition_variable work_ready;
  std::deque<int> waiting_connections;  // accepted, for an idle thread to take
  unsigned idle_workers = 0;
};

}  // namespace dravon::egress_broker
