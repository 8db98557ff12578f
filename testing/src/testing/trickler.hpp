#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/child_process.hpp"

namespace dravon::testing {

// The loopback_trickler fake, run as another account (uid 65534) when the tests run as root, else
// as a second process of this account: `connections` connections to 127.0.0.1:`port`, each sent
// one byte of `text` per `interval`, reopened whenever the server ends it; with an interval of 0,
// each is sent the whole text at once and reopened as soon as the server ends it. Ready once
// every connection is open and has sent its first byte; stopped when dropped.
class Trickler {
 public:
  Trickler(std::uint16_t port, unsigned connections, std::chrono::milliseconds interval,
           const std::string& text);
  ~Trickler();
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  // True once the fake reported that all its connections are open (waits at most 10 s).
  [[nodiscard]] bool ready();

 private:
  ChildProcess child_;
  UniqueFd input_;
  UniqueFd output_;
};

}  // namespace dravon::testing
