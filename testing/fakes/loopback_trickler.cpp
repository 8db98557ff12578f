// A local peer that holds connections open by sending their bytes slowly, or, with an interval of
// 0, one that reconnects as fast as the server cuts it.
//   loopback_trickler <port> <connections> <interval ms> <text>
// Keeps <connections> connections to 127.0.0.1:<port>. Every interval it sends each one the next
// byte of <text> (then "a" for ever), and reopens, from the start of the text, every connection
// the server has answered or closed. With an interval of 0 each connection is sent the whole text
// once, and is reopened as soon as the server answers or closes it. After the first round it
// prints "ready". It ends when its standard input does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Peer {
  int fd = -1;
  std::size_t sent = 0;
};

int open_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has answered or closed: anything readable ends the connection's turn.
bool finished(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

void announce() {
  std::puts("ready");
  std::fflush(stdout);
}

// Interval 0: every connection is reopened the moment the server ends it.
int reconnect_at_once(int port, std::size_t count, const std::string& text) {
  std::vector<pollfd> entries(count + 1, pollfd{-1, POLLIN, 0});
  entries[count].fd = 0;
  bool announced = false;
  for (;;) {
    bool all_open = true;
    for (std::size_t i = 0; i < count; ++i) {
      pollfd& entry = entries[i];
      if (entry.fd >= 0 && entry.revents != 0) {
        ::close(entry.fd);
        entry.fd = -1;
      }
      entry.revents = 0;
      if (entry.fd < 0) {
        entry.fd = open_connection(port);
        if (entry.fd >= 0 && !text.empty()) {
          (void)::send(entry.fd, text.data(), text.size(), MSG_NOSIGNAL);
        }
      }
      all_open = all_open && entry.fd >= 0;
    }
    if (all_open && !announced) {
      announce();
      announced = true;
    }
    // A connection that could not be opened is tried again after a short pause.
    if (::poll(entries.data(), entries.size(), all_open ? -1 : 10) < 0) continue;
    if (entries[count].revents != 0) {
      char byte;
      if (::read(0, &byte, 1) <= 0) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const int port = std::atoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::atoi(argv[2]));
  const int interval_ms = std::atoi(argv[3]);
  const std::string text = argv[4];
  if (interval_ms == 0) return reconnect_at_once(port, count, text);
  std::vector<Peer> peers(count);
  bool announced = false;
  for (;;) {
    bool all_open = true;
    for (Peer& peer : peers) {
      if (peer.fd >= 0 && finished(peer.fd)) {
        ::close(peer.fd);
        peer = Peer{};
      }
      if (peer.fd < 0) peer.fd = open_connection(port);
      if (peer.fd < 0) {
        all_open = false;
        continue;
      }
      const char byte = peer.sent < text.size() ? text[peer.sent] : 'a';
      if (::send(peer.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++peer.sent;
    }
    if (all_open && !announced) {
      announce();
      announced = true;
    }
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, interval_ms) > 0) {
      char byte;
      if (::read(0, &byte, 1) <= 0) return 0;
    }
  }
}
