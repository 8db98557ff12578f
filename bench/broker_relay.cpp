// The broker's relay against the same client reading the same answer straight from the
// upstream, in one process (broker, fake upstream and client):
//   broker_relay throughput   a 32 MiB answer; throughput ratio broker/direct (target >= 0.5)
//   broker_relay events       2,000 events of 200 bytes, 5 ms apart; added latency p50 (target
//                             <= 200 us) and p99 (<= 1 ms), and the p50 ratio
//   broker_relay small        1 KiB each way, 500 calls; p50 ratio
//   broker_relay leave        agent leaving to upstream closed (target <= 150 ms); drop with a
//                             call waiting upstream (target <= 2.1 s)
//   broker_relay streams      four 32 MiB streams at once: peak RSS (target <= idle + 16 MiB)
//   broker_relay request      one 32 MiB model request: peak RSS (target <= idle + 128 MiB)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "broker_authorization.hpp"
#include "egress_broker/broker.hpp"
#include "egress_broker/stable_error.hpp"
#include "testing/bench_timing.hpp"

namespace {

using dravon::UniqueFd;
using namespace dravon::egress_broker;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The steady clock is shared by the whole process, so a stamp made by the upstream can be
// subtracted from one made by the client.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the fake platform does once it has read a request.
using Answer = std::function<void(int fd)>;

// A loopback upstream serving every connection on its own thread with the same answer.
class Upstream {
 public:
  // Binds port 0 and reads the kernel's choice back into address_, so base_url() and address() are
  // usable once the constructor returns. The accept thread starts last because it uses the
  // listener and the answer.
  explicit Upstream(Answer answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    ::listen(listener_.get(), 128);
    socklen_t length = sizeof address_;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &length);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_.get(), nullptr, nullptr);
        // The loop ends on the first failed accept, which is how the destructor stops it.
        if (fd < 0) return;
        // A thread for each connection lets several answers run at once, as streams() needs.
        std::thread([this, fd] {
          UniqueFd owned(fd);
          const int nodelay = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
          std::string request;
          char buffer[65536];
          // npos means the end of the head has not been seen yet, so the length is still unknown.
          std::size_t need = std::string::npos;
          while (need == std::string::npos || request.size() < need) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A client that leaves before its request is complete gets no answer, and closed_at_
            // stays as it was.
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = request.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
              std::size_t body_length = 0;
              // Names are compared byte for byte in these two spellings; a head with neither is
              // taken to have no body. The test against end keeps a match inside the body from
              // counting.
              for (const char* name : {"Content-Length: ", "content-length: "}) {
                const std::size_t at = request.find(name);
                if (at != std::string::npos && at < end) {
                  body_length = std::stoul(request.substr(at + std::strlen(name)));
                }
              }
              // Full size of the request: with the blank line at offset 100 and a 33-byte body,
              // 100 + 4 + 33 = 137 bytes.
              need = end + 4 + body_length;
            }
          }
          answer_(fd);
          // Stamped when the answer function returns, just before the socket is closed on leaving
          // the thread.
          closed_at_ = now_ns();
        }).detach();
      }
    });
  }
  // Shutting the listener down makes the blocked accept fail, which ends the thread. The
  // descriptor itself is closed after the join, when listener_ is destroyed, so accept does not
  // run on a closed one.
  ~Upstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
  }
  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }
  [[nodiscard]] const sockaddr_in& address() const { return address_; }
  // End of the latest answer in now_ns() time. It is public because leave() sets it to 0 and then
  // waits for it to change.
  std::atomic<std::int64_t> closed_at_{0};

 private:
  Answer answer_;
  UniqueFd listener_;
  sockaddr_in address_{};
  std::thread acceptor_;
};

struct Relay {
  Upstream upstream;
  ModelEgressBroker broker;
};

// The upstream has to exist first, as its port goes into the authorization's endpoint and gateway
// URL; that is what leads the broker's calls to it. Log lines are dropped.
ModelEgressBroker start_broker(const Upstream& upstream) {
  install_model_egress_log_sink([](const std::string&) {});
  return std::move(*ModelEgressBroker::start(bench::broker_authorization(upstream.base_url())));
}

// The model request through the broker, or the same bytes straight to the upstream.
std::string model_request(const ModelEgressBroker* broker, std::string_view body) {
  // Values for the direct call. The upstream looks at nothing but the blank line and the length,
  // so any target and Host will do.
  std::string target = "/v1/x";
  std::string host = "upstream";
  std::string bearer;
  if (broker) {
    const auto& env = broker->environment();
    const std::size_t path = env.base_url.find('/', 7);
    target = env.base_url.substr(path) + "/chat/completions";
    host = env.base_url.substr(7, path - 7);
    bearer = "Authorization: Bearer " + env.api_key + "\r\n";
  }
  // The body and its headers are the same on both routes; the target, the Host and the bearer line
  // differ.
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + bearer +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Returns the socket as soon as the request is sent, leaving the caller to read the answer or to
// walk away from it. Without TCP_NODELAY the tail of a small request could be held back and
// distort the latencies.
UniqueFd open_call(const sockaddr_in& address, std::string_view request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  (void)send_all(fd.get(), request);
  return fd;
}

// Reads to the end; calls `seen` with every piece.
std::uint64_t drain(int fd, const std::function<void(std::string_view)>& seen = {}) {
  std::uint64_t total = 0;
  // Reused for each read, so a piece handed to seen is valid during that call alone. Pieces follow
  // the reads, not the boundaries of events.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::uint64_t>(n);
    if (seen) seen(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

const std::string kBody = R"({"model":"glm-4.6","messages":[]})";

// The length is a promise to the reader: the caller sends that many bytes afterwards, or holds
// them back on purpose, as leave() does to keep the answer unfinished.
void send_head(int fd, std::string_view type, std::uint64_t length) {
  (void)send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
}

// Sends from one 64 KiB block, so 32 MiB takes 512 sends without the upstream holding the whole
// answer in memory. Stops quietly when the other end has gone.
void send_filler(int fd, std::uint64_t length) {
  const std::string block(65536, 'x');
  while (length > 0) {
    const std::size_t n = std::min<std::uint64_t>(length, block.size());
    if (!send_all(fd, std::string_view(block.data(), n))) return;
    length -= n;
  }
}

constexpr std::uint64_t k32MiB = 32ull << 20;

// Covers connect, send and reading to the close. The request is built by the caller, so its cost
// stays outside the clock.
double seconds_for(const sockaddr_in& address, const std::string& request) {
  const auto start = Clock::now();
  UniqueFd fd = open_call(address, request);
  drain(fd.get());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int throughput() {
  Upstream upstream([](int fd) {
    send_head(fd, "text/event-stream", k32MiB);
    send_filler(fd, k32MiB);
  });
  ModelEgressBroker broker = start_broker(upstream);
  seconds_for(upstream.address(), model_request(nullptr, kBody));
  std::vector<double> direct, relayed;
  // Direct and relayed runs alternate, so a change in the machine's load affects both series.
  for (int i = 0; i < 5; ++i) {
    direct.push_back(seconds_for(upstream.address(), model_request(nullptr, kBody)));
    relayed.push_back(seconds_for(broker.environment().address, model_request(&broker, kBody)));
  }
  std::sort(direct.begin(), direct.end());
  std::sort(relayed.begin(), relayed.end());
  // Index 2 of five sorted times is the median. Both runs carry the same bytes, so direct time
  // over relayed time is the throughput ratio: 0.02 s against 0.03 s is 1,600 against 1,067 MiB/s,
  // or 0.67.
  const double ratio = direct[2] / relayed[2];
  std::printf("32 MiB answer: direct %.1f MiB/s, broker %.1f MiB/s, ratio %.2f (target >= 0.5)\n",
              32 / direct[2], 32 / relayed[2], ratio);
  return ratio >= 0.5 ? 0 : 1;
}

// Sorts its own copy, so the caller's order is kept. The index is rounded down: for 2,000 values,
// p 0.99 gives 1979 and p 0.5 gives 999. The list must not be empty, as size() - 1 would wrap
// around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Latencies (µs) of 2,000 stamped events, from the upstream's send to the client's receipt.
std::vector<double> event_latencies(const sockaddr_in& address, const std::string& request) {
  std::vector<double> latencies;
  UniqueFd fd = open_call(address, request);
  std::string pending;
  drain(fd.get(), [&](std::string_view piece) {
    // Taken once per piece and before the parsing, so parsing that piece is not counted; events
    // that arrive together share the time.
    const std::int64_t arrived = now_ns();
    pending.append(piece);
    std::size_t at;
    while ((at = pending.find("data: ")) != std::string::npos) {
      const std::size_t end = pending.find('|', at);
      // The stamp is cut off at the end of this piece; the rest stays in pending until the next
      // one arrives.
      if (end == std::string::npos) break;
      // Takes the digits between "data: " and the bar: "data: 5000|" has its bar at 10, so 10 - 0
      // - 6 = 4 digits. Arriving at 8000 ns, that event took 3 µs.
      const std::int64_t sent = std::stoll(pending.substr(at + 6, end - at - 6));
      latencies.push_back(static_cast<double>(arrived - sent) / 1000.0);
      // Erases up to the bar. The padding stays in front and goes with the next event.
      pending.erase(0, end + 1);
    }
  });
  return latencies;
}

int events() {
  Upstream upstream([](int fd) {
    (void)send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 2000; ++i) {
      // Stamped right before the send, so the pause between events is not part of the latency.
      std::string event = "data: " + std::to_string(now_ns()) + "|";
      // 198 characters plus the two newlines make the 200 bytes, however many digits the stamp
      // has.
      event.resize(198, ' ');
      event += "\n\n";
      if (!send_all(fd, event)) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  ModelEgressBroker broker = start_broker(upstream);
  const auto direct = event_latencies(upstream.address(), model_request(nullptr, kBody));
  const auto relayed = event_latencies(broker.environment().address, model_request(&broker, kBody));
  // Checked before the percentiles, which would mean little with events missing and need at least
  // one value.
  if (direct.size() != 2000 || relayed.size() != 2000) {
    std::printf("events lost: direct %zu, broker %zu\n", direct.size(), relayed.size());
    return 1;
  }
  // The added latency is the difference between the percentiles of two separate runs, not a
  // percentile of differences between single events.
  const double p50 = percentile(relayed, 0.5) - percentile(direct, 0.5);
  const double p99 = percentile(relayed, 0.99) - percentile(direct, 0.99);
  std::printf(
      "2,000 events: direct p50 %.1f us p99 %.1f us; broker p50 %.1f us p99 %.1f us; "
      "added p50 %.1f us (target <= 200), p99 %.1f us (target <= 1000); p50 ratio %.2f\n",
      percentile(direct, 0.5), percentile(direct, 0.99), percentile(relayed, 0.5),
      percentile(relayed, 0.99), p50, p99, percentile(relayed, 0.5) / percentile(direct, 0.5));
  return p50 <= 200 && p99 <= 1000 ? 0 : 1;
}

int small() {
  Upstream upstream([](int fd) {
    send_head(fd, "application/json", 1024);
    send_filler(fd, 1024);
  });
  ModelEgressBroker broker = start_broker(upstream);
  std::string body = R"({"model":"glm-4.6","pad":")";
  // 26 characters of opening, 996 of padding and 2 of closing make exactly 1,024.
  body += std::string(1024 - body.size() - 2, 'p') + "\"}";
  // Each call opens a new connection, so the median includes the cost of connecting.
  const auto p50 = [&](const sockaddr_in& address, const std::string& request) {
    std::vector<double> times;
    for (int i = 0; i < 500; ++i) times.push_back(seconds_for(address, request) * 1e6);
    return percentile(times, 0.5);
  };
  p50(broker.environment().address, model_request(&broker, body));
  const double direct = p50(upstream.address(), model_request(nullptr, body));
  const double relayed = p50(broker.environment().address, model_request(&broker, body));
  std::printf("1 KiB calls: direct p50 %.1f us, broker p50 %.1f us, ratio %.2f\n", direct, relayed,
              relayed / direct);
  // The ratio has no target, so this mode just reports it.
  return 0;
}

int leave() {
  std::atomic<bool> release{false};
  Upstream upstream([&](int fd) {
    // Promises 1 MiB and sends a few bytes, so the stream is still unfinished when the agent
    // leaves or the broker is dropped.
    send_head(fd, "text/event-stream", 1 << 20);
    (void)send_all(fd, "data: first\n\n");
    // Holds the stream open until the broker closes it.
    char byte;
    // The recv blocks until the broker closes its side; then the answer returns and closed_at_ is
    // stamped.
    while (!release.load() && ::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  int status = 0;
  {
    ModelEgressBroker broker = start_broker(upstream);
    UniqueFd agent = open_call(broker.environment().address, model_request(&broker, kBody));
    char buffer[4096];
    std::string got;
    // Waits for the first event to come through, so the call is known to be streaming before the
    // agent leaves.
    while (got.find("data: first") == std::string::npos) {
      const ssize_t n = ::recv(agent.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return 1;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // Cleared before the agent leaves, so a nonzero value can come from nothing but an answer that
    // ended afterwards.
    upstream.closed_at_ = 0;
    const std::int64_t left = now_ns();
    agent.reset();
    while (upstream.closed_at_.load() == 0) std::this_thread::sleep_for(1ms);
    // Uses the upstream's own stamp, so the 1 ms polling above does not lengthen the result.
    const double ms = static_cast<double>(upstream.closed_at_.load() - left) / 1e6;
    std::printf("agent leaving to upstream closed: %.1f ms (target <= 150)\n", ms);
    status |= ms <= 150 ? 0 : 1;
  }
  {
    ModelEgressBroker broker = start_broker(upstream);
    UniqueFd agent = open_call(broker.environment().address, model_request(&broker, kBody));
    char buffer[4096];
    (void)::recv(agent.get(), buffer, sizeof buffer, 0);
    // The clock starts once the first bytes have arrived. The broker is then moved into an inner
    // scope, whose closing brace destroys it, so the time covers ending a broker with a call in
    // progress.
    const auto start = Clock::now();
    { ModelEgressBroker dropped = std::move(broker); }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("drop with a streaming call: %.3f s (target <= 2.1)\n", s);
    status |= s <= 2.1 ? 0 : 1;
  }
  release = true;
  return status;
}

// Upstream and clients work through 64 KiB blocks and keep none of the answer, so a relay that
// held whole answers would stand out: four of them are 128 MiB against a limit of 16 MiB.
int streams() {
  Upstream upstream([](int fd) {
    send_head(fd, "text/event-stream", k32MiB);
    send_filler(fd, k32MiB);
  });
  ModelEgressBroker broker = start_broker(upstream);
  seconds_for(broker.environment().address, model_request(&broker, kBody));  // threads, buffers
  const long idle = dravon::testing::status_kib("VmRSS:");
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(
        [&] { seconds_for(broker.environment().address, model_request(&broker, kBody)); });
  }
  for (auto& c : clients) c.join();
  // The process's high-water mark, read after the clients have finished; it also covers the
  // warm-up call.
  const long peak = dravon::testing::status_kib("VmHWM:");
  std::printf("four 32 MiB streams: idle %ld KiB, peak %ld KiB, +%ld KiB (target <= +16384 KiB)\n",
              idle, peak, peak - idle);
  return peak - idle <= 16384 ? 0 : 1;
}

int request() {
  Upstream upstream([](int fd) {
    send_head(fd, "application/json", 2);
    (void)send_all(fd, "{}");
  });
  ModelEgressBroker broker = start_broker(upstream);
  std::string body = R"({"model":"glm-4.6","messages":[)";
  // Each message is 1,028 characters. The loop stops while there is still room for the closing
  // brackets, so the body ends just short of 32 MiB.
  const std::string message = R"({"role":"user","content":")" + std::string(1000, 'm') + "\"}";
  while (body.size() + message.size() + 3 < k32MiB) body += message + ",";
  // Removes the comma after the last message, which would make the JSON invalid.
  body.pop_back();
  body += "]}";
  std::string text = model_request(&broker, body);
  body.clear();
  body.shrink_to_fit();
  // Read with the request text built and the separate body released, so the client's one copy
  // belongs to the idle figure. The growth includes the copy the upstream collects, as it runs in
  // this process too.
  const long idle = dravon::testing::status_kib("VmRSS:");
  UniqueFd fd = open_call(broker.environment().address, text);
  // Reading to the end makes sure the call is over before the peak is taken.
  drain(fd.get());
  const long peak = dravon::testing::status_kib("VmHWM:");
  std::printf(
      "a 32 MiB model request: idle %ld KiB, peak %ld KiB, +%ld KiB "
      "(target <= +131072 KiB)\n",
      idle, peak, peak - idle);
  return peak - idle <= 131072 ? 0 : 1;
}

}  // namespace

// Returns 0 when the mode's targets hold, 1 when one is missed or a run breaks off, and 64 for an
// unknown mode.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") return throughput();
  if (mode == "events") return events();
  if (mode == "small") return small();
  if (mode == "leave") return leave();
  if (mode == "streams") return streams();
  if (mode == "request") return request();
  std::fprintf(stderr, "usage: broker_relay throughput|events|small|leave|streams|request\n");
  return 64;
}
