/*
 * Decides whether an accepted connection may stay, and limits how many wait to prove themselves.
 * Screening checks the peer's address first and then the account that owns its socket. Admission
 * hands out a place tied to a list entry; the places and the registry share that list and its live
 * count under one mutex, so the registry must outlive its places.
 */
#include "base/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os/os.hpp"

namespace dravon::loopback {

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

PeerScreen screen_peer(int connection, const sockaddr_storage& peer) {
  if (!is_loopback_peer(peer)) return PeerScreen::kNotLoopback;
  const auto owner = os::tcp_peer_owner(connection);
  if (!owner) {
#ifdef __APPLE__
    if (owner.error() == ENOTSUP) return PeerScreen::kAdmitted;
#endif
    return PeerScreen::kOwnerUnknown;
  }
  return *owner == ::geteuid() ? PeerScreen::kAdmitted : PeerScreen::kOtherAccount;
}

UnprovenConnections::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

UnprovenConnections::Place& UnprovenConnections::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void UnprovenConnections::Place::release() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  // A cut entry already left the live count in `admit`; taking it off again would count it twice.
  if (!entry_->cut) --owner_->live_;
  owner_->waiting_.erase(entry_);
  owner_ = nullptr;
}

// With capacity 2 and two live entries, a newcomer cuts the oldest: the count goes 2, 1, and back
// to 2.
UnprovenConnections::Place UnprovenConnections::admit(int fd) {
  Place place;
  std::lock_guard lock(mutex_);
  // Entries are released before their descriptors close, so every listed descriptor is still
  // the connection it was admitted as.
  for (auto it = waiting_.begin(); live_ >= capacity_ && it != waiting_.end(); ++it) {
    if (it->cut) continue;
    ::shutdown(it->fd, SHUT_RDWR);
    // The entry is only marked, because its place still holds the iterator and erases it later.
    it->cut = true;
    --live_;
  }
  place.owner_ = this;
  place.entry_ = waiting_.insert(waiting_.end(), Entry{fd, false});
  ++live_;
  return place;
}

std::size_t UnprovenConnections::size() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace dravon::loopback
