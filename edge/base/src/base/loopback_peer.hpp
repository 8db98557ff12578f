#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <list>
#include <mutex>

// Who may use a loopback listener: the peer test, and the admission of connections that have not
// yet proven who they are. Any local account can connect to a loopback port, so such connections
// are held apart from the work of the peer they serve and can never keep a newcomer out.
namespace dravon::loopback {

// IPv4 127.0.0.0/8 or the IPv6 address ::1 (an IPv4-mapped address is not loopback here).
[[nodiscard]] bool is_loopback_peer(const sockaddr_storage& peer);

// Every loopback listener's backlog: connections a flood of refused peers leaves waiting must not
// crowd the agent's own out of the queue, where a dropped connection waits a second to retry.
inline constexpr int kListenBacklog = 128;

enum class PeerScreen { kAdmitted, kNotLoopback, kOtherAccount, kOwnerUnknown };

// What an accepted connection is before anything of it is read: turned away when its peer is not
// on loopback or is a process of another account, so that such peers never take a thread or a
// place among the connections still proving themselves. On Linux a peer whose account cannot be
// told is turned away too: most often it closed before it was accepted (the socket table then
// lists its remnant with no owner), and a peer that has gone cannot read an answer anyway. macOS
// tells no account for any peer (see os::tcp_peer_owner), so there every loopback peer is
// admitted and the admission below is the only defence.
[[nodiscard]] PeerScreen screen_peer(int connection, const sockaddr_storage& peer);

// Connections waiting to prove themselves, at most `capacity` at once. Admitting one more cuts
// the longest-waiting one off (its socket is shut down, so its reader wakes at once): peers that
// trickle bytes cannot fill the places, as every newcomer still gets one.
class UnprovenConnections {
  struct Entry {
    int fd;
    bool cut;  // shut down to make room; listed until its own thread lets go
  };

 public:
  explicit UnprovenConnections(std::size_t capacity) : capacity_(capacity) {}
  UnprovenConnections(const UnprovenConnections&) = delete;
  UnprovenConnections& operator=(const UnprovenConnections&) = delete;

  // A place held until the connection has proven itself or is given up. It must be released
  // before the descriptor is closed: the registry may shut the descriptor down until then.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    friend class UnprovenConnections;
    UnprovenConnections* owner_ = nullptr;
    std::list<Entry>::iterator entry_{};
  };

  [[nodiscard]] Place admit(int fd);
  // The connections waiting and not yet cut off.
  [[nodiscard]] std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> waiting_;  // oldest first
  std::size_t live_ = 0;      // entries not cut
};

}  // namespace dravon::loopback
