#include "base/loopback_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/os/os.hpp"
#include "base/unique_fd.hpp"

namespace dravon::loopback {
namespace {

TEST(LoopbackPeer, OnlyLoopbackAddressesPass) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", true},         {"127.255.255.254", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},         {"::1", true},
      {"::2", false},       {"::ffff:127.0.0.1", false}, {"fe80::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage peer{};
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
      v4.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(is_loopback_peer(peer), c.loopback);
  }
}

// A loopback listener and the server end of one connection to it, made by a forked child that
// first takes the account `uid` (when it is not already this process's) and holds its end until
// the test lets go.
class AcceptedFromAccount {
 public:
  explicit AcceptedFromAccount(uid_t uid) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    int hold[2];
    if (::pipe(hold) != 0) return;
    UniqueFd hold_read(hold[0]);
    hold_.reset(hold[1]);
    child_ = ::fork();
    if (child_ == 0) {
      hold_.reset();
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(3);
      }
      char byte;
      (void)::read(hold_read.get(), &byte, 1);
      ::_exit(0);
    }
    // Bounded: a child that failed never connects.
    pollfd waiting{listener_.get(), POLLIN, 0};
    socklen_t peer_length = sizeof peer_;
    if (::poll(&waiting, 1, 10'000) == 1) {
      accepted_.reset(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer_), &peer_length));
    }
  }
  ~AcceptedFromAccount() { end_peer(); }
  int get() const { return accepted_.get(); }
  PeerScreen screen() const { return screen_peer(accepted_.get(), peer_); }
  // The child ends, closing its end of the connection; the server end stays open.
  void end_peer() {
    hold_.reset();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  UniqueFd listener_;
  UniqueFd hold_;
  UniqueFd accepted_;
  sockaddr_storage peer_{};
  pid_t child_ = -1;
};

TEST(LoopbackPeer, OnlyAPeerOfThisAccountIsAdmitted) {
  {
    AcceptedFromAccount ours(::geteuid());
    ASSERT_GE(ours.get(), 0);
#ifndef __APPLE__
    EXPECT_EQ(os::tcp_peer_owner(ours.get()), ::geteuid());
#endif
    EXPECT_EQ(ours.screen(), PeerScreen::kAdmitted);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another account";
  AcceptedFromAccount other(65534);
  ASSERT_GE(other.get(), 0);
#ifdef __APPLE__
  EXPECT_EQ(other.screen(), PeerScreen::kAdmitted) << "the system tells no owner";
#else
  EXPECT_EQ(os::tcp_peer_owner(other.get()), 65534u);
  EXPECT_EQ(other.screen(), PeerScreen::kOtherAccount);
#endif
}

// A peer that has closed its end leaves at most a remnant that no process holds, which the socket
// table reports in a closing state (FIN_WAIT2 at first) with uid 0: its owner is unknown, and it
// is never taken for the runner's account nor for another, but turned away.
TEST(LoopbackPeer, APeerThatClosedItsEndIsTurnedAway) {
  std::vector<uid_t> accounts = {::geteuid()};
  if (::geteuid() == 0) accounts.push_back(65534);
  for (const uid_t uid : accounts) {
    SCOPED_TRACE(uid);
    AcceptedFromAccount accepted(uid);
    ASSERT_GE(accepted.get(), 0);
    accepted.end_peer();
#ifdef __APPLE__
    EXPECT_EQ(accepted.screen(), PeerScreen::kAdmitted) << "the system tells no owner";
#else
    const auto owner = os::tcp_peer_owner(accepted.get());
    EXPECT_EQ(owner ? 0 : owner.error(), ENOENT) << "owner " << owner.value_or(0);
    EXPECT_EQ(accepted.screen(), PeerScreen::kOwnerUnknown);
#endif
  }
}

// One end held by the registry, the other by the test to see whether it was cut off.
struct Pair {
  UniqueFd held;
  UniqueFd peer;
};

Pair make_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool cut_off(const Pair& pair) {
  pollfd entry{pair.held.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

TEST(UnprovenConnections, ANewcomerBeyondTheCapacityCutsTheLongestWaitingOff) {
  UnprovenConnections unproven(2);
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(make_pair());
  auto first = unproven.admit(pairs[0].held.get());
  auto second = unproven.admit(pairs[1].held.get());
  EXPECT_FALSE(cut_off(pairs[0]));
  auto third = unproven.admit(pairs[2].held.get());
  EXPECT_TRUE(cut_off(pairs[0]));
  EXPECT_FALSE(cut_off(pairs[1]));
  EXPECT_EQ(unproven.size(), 2u);
  // A connection that proved itself leaves its place; the next newcomer then cuts nobody off.
  second.release();
  first.release();
  EXPECT_EQ(unproven.size(), 1u);
  auto fourth = unproven.admit(pairs[3].held.get());
  EXPECT_FALSE(cut_off(pairs[2]));
  EXPECT_FALSE(cut_off(pairs[3]));
}

}  // namespace
}  // namespace dravon::loopback
