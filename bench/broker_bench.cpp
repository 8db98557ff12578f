// Speed and memory of the model egress broker's local side.
//   broker_bench refusals   2,000 sequential requests refused at the head (wrong Host) against
//                           the broker and against a plain accept-read-write-close loopback
//                           server in this process; p50 of each and their ratio (target <= 2)
//   broker_bench memory     four concurrent 16 MiB knowledge-query bodies; peak RSS against the
//                           idle RSS (target <= idle + 192 MiB)
//   broker_bench flood [processes] [connections]
//                           20 keyed requests without and then with <processes> (8) peers of
//                           another account (uid 65534 when run as root) that each keep
//                           <connections> (40) connections sending nothing and reconnect the
//                           moment they are cut; failed requests and the slowest of each run
//                           (target: none failed, slowest under 1 s more than without the peers);
//                           then the same for 20 permission prompts to the approval bridge, each
//                           granted as soon as the run sees it
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "broker_authorization.hpp"
#include "egress_broker/broker.hpp"
#include "egress_broker/stable_error.hpp"
#include "providers/permission_bridge.hpp"
#include "testing/bench_timing.hpp"
#include "testing/trickler.hpp"

namespace {

using dravon::UniqueFd;
using namespace dravon::egress_broker;
using Clock = std::chrono::steady_clock;

// Makes one call on a new connection and returns what came back before the peer closed. There is
// no length parsing, so the peer has to close the connection to end the answer. A failed connect
// gives an empty string, and a failed send shows up as a missing or short answer.
std::string request_once(const sockaddr_in& address, std::string_view request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  (void)send_all(fd.get(), request);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error; both end the answer with the bytes
    // collected so far.
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// Times whole calls, from before the connect to after the peer's close, one after another. The
// count must be at least 1.
double p50_microseconds(const sockaddr_in& address, std::string_view request, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // A call without an answer is reported on stderr, but its time still goes into the sample.
    if (request_once(address, request).empty()) std::fprintf(stderr, "no answer\n");
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Puts just the middle element in its sorted place, which is enough for a median: with 2,000
  // times it is index 1000, the 1,001st smallest.
  std::nth_element(times.begin(), times.begin() + count / 2, times.end());
  return times[static_cast<std::size_t>(count / 2)];
}

// Accepts, reads until the blank line, writes the broker's refusal bytes, closes.
struct PlainServer {
  UniqueFd listener;
  sockaddr_in address{};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Port 0 is bound, so the kernel picks a free one. The thread starts at the end, once the socket
  // is listening and address holds the real port.
  PlainServer() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 128);
    // Writes the chosen port back into address, which clients then connect to.
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    thread = std::thread([this] {
      // Built once before the loop, so a connection costs no more than accept, read, write and
      // close.
      const std::string answer = stable_error_response(401, kBrokerRejected);
      // Tested between connections; while the thread waits in accept, a change to stop goes
      // unnoticed until a connection arrives.
      while (!stop.load()) {
        UniqueFd fd(::accept(listener.get(), nullptr, nullptr));
        if (!fd) continue;
        std::string head;
        char buffer[2048];
        // Searches the whole head read so far, so a blank line split over two reads is still
        // found.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        (void)send_all(fd.get(), answer);
      }
    });
  }
  ~PlainServer() {
    stop = true;
    request_once(address, "\r\n\r\n");
    // The thread uses listener and stop through this, so it has to end before the members are
    // destroyed.
    thread.join();
  }
};

int refusals() {
  std::atomic<long> lines{0};
  // The sink keeps a reference to lines, which is declared before the broker and therefore
  // outlives it.
  install_model_egress_log_sink([&](const std::string&) { ++lines; });
  auto broker = ModelEgressBroker::start(bench::broker_authorization());
  if (!broker) return 1;
  PlainServer plain;
  // Both servers get the same bytes, so the ratio compares their handling alone. The Host is a
  // bare localhost instead of the host and port taken from base_url, as memory() does for a
  // request meant to pass.
  const std::string request = "GET /v1/x HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n";
  constexpr int kCount = 2000;
  p50_microseconds(plain.address, request, 100);  // warm-up of both
  p50_microseconds(broker->environment().address, request, 100);
  const double base = p50_microseconds(plain.address, request, kCount);
  const double ours = p50_microseconds(broker->environment().address, request, kCount);
  // Records are counted from before the broker starts, so those of the 100 warm-up requests are
  // included.
  std::printf(
      "head refusals: broker p50 %.1f us, plain server p50 %.1f us, ratio %.2f "
      "(target <= 2); %ld records\n",
      ours, base, ours / base, lines.load());
  return ours / base <= 2.0 ? 0 : 1;
}

// Client and broker share this process, so the figures cover both sides.
int memory() {
  install_model_egress_log_sink([](const std::string&) {});
  auto broker = ModelEgressBroker::start(bench::broker_authorization());
  if (!broker) return 1;
  const auto& env = broker->environment();
  const std::string host = env.base_url.substr(7, env.base_url.find('/', 7) - 7);
  constexpr std::size_t kBody = 16 * 1024 * 1024;
  std::string body = R"({"query":")";
  // Pads the body to exactly 16 MiB: 10 characters of opening, 16,777,204 of filler and 2 of
  // closing make 16,777,216.
  body += std::string(kBody - body.size() - 2, 'q') + "\"}";
  const std::string request =
      "POST /v1/tenants/0190a1b2-c3d4-7e5f-8a9b-00000000000a/workspaces/"
      "0190a1b2-c3d4-7e5f-8a9b-00000000000b/knowledge-center/query/retrieve HTTP/1.1\r\nHost: " +
      host + "\r\nAuthorization: Bearer " + env.api_key +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // The request holds its own copy by now. Releasing this one before the idle reading keeps 16 MiB
  // of dead weight out of the baseline; clear alone would keep the capacity.
  body.clear();
  body.shrink_to_fit();
  // Read after the request is built, so the client's copy counts as idle and not as growth.
  const long idle = dravon::testing::status_kib("VmRSS:");
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // The four threads send the same string by reference, so the clients add no further copies of
    // the body.
    clients.emplace_back([&] { request_once(env.address, request); });
  }
  for (auto& client : clients) client.join();
  // VmHWM is the highest resident size since the process started, so it catches a peak that has
  // already passed, including one reached while the request was built.
  const long peak = dravon::testing::status_kib("VmHWM:");
  const long limit = idle + 192 * 1024;
  std::printf(
      "four 16 MiB knowledge queries: idle %ld KiB, peak %ld KiB, +%ld KiB "
      "(target <= +196608 KiB)\n",
      idle, peak, peak - idle);
  return peak <= limit ? 0 : 1;
}

// Result of one series, for broker requests and bridge prompts alike. The slowest time covers
// failed calls too.
struct KeyedRuns {
  int failed = 0;
  double slowest_ms = 0;
};

// Keyed requests answered by the broker itself (a development-database call with no host).
KeyedRuns keyed_requests(const ModelEgressEnvironment& env, int count) {
  const std::string host = env.base_url.substr(7, env.base_url.find('/', 7) - 7);
  const std::string body = "{}";
  const std::string request =
      "POST /v1/development-database/status HTTP/1.1\r\nHost: " + host +
      "\r\nAuthorization: Bearer " + env.api_key +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  KeyedRuns runs;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::string answer = request_once(env.address, request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A refused connection gives an empty answer, so it counts as failed just like any other
    // status.
    if (!answer.starts_with("HTTP/1.1 200 ")) ++runs.failed;
    runs.slowest_ms = std::max(runs.slowest_ms, ms);
  }
  return runs;
}

// Prompts to the approval bridge, each granted by a thread that plays the run.
KeyedRuns prompts(dravon::providers::adapter::PermissionBridgeRuntime& bridge, int count) {
  using namespace dravon::providers::adapter;
  const auto& server = bridge.server();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(
      std::atoi(server.address.substr(server.address.rfind(':') + 1).c_str())));
  // A prompt is one JSON object ended by a newline, and so is the answer compared below.
  const std::string line =
      R"({"arguments":{"tool_name":"Bash","input":{"command":"ls"}},"token":")" + server.token +
      "\"}\n";
  std::atomic<bool> done{false};
  // request_once blocks until the prompt is answered, so the grants have to come from a second
  // thread.
  std::thread run([&] {
    while (!done.load()) {
      // A failed take counts as no requests and is tried again on the next round. The events must
      // be Approvals: std::get throws on any other kind, and nothing in this thread catches it.
      auto taken = bridge.take_requests();
      for (const auto& event : taken.value_or(std::vector<ProviderEvent>{})) {
        (void)bridge.answer(std::get<Approval>(event).request_id.value(), true);
      }
      // The polling pause can add about a millisecond to a prompt, with and without peers alike,
      // so it largely cancels out in the comparison.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  KeyedRuns runs;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::string answer = request_once(address, line);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The match is exact, newline included, so a denial or a cut-off answer counts as failed.
    if (answer != "{\"granted\":true}\n") ++runs.failed;
    runs.slowest_ms = std::max(runs.slowest_ms, ms);
  }
  // Set after the last prompt has returned; earlier, a waiting prompt would have nobody left to
  // grant it.
  done = true;
  run.join();
  return runs;
}

// The peers last as long as the returned vector, so callers end the flood by clearing it. The
// defaults of 8 processes and 40 connections make 320 connections.
std::vector<std::unique_ptr<dravon::testing::Trickler>> reconnecting_peers(std::uint16_t port,
                                                                           int processes,
                                                                           int connections) {
  std::vector<std::unique_ptr<dravon::testing::Trickler>> peers;
  for (int i = 0; i < processes; ++i) {
    peers.push_back(std::make_unique<dravon::testing::Trickler>(
        port, static_cast<unsigned>(connections), std::chrono::milliseconds(0), ""));
    // A peer that isn't ready is reported, and the run goes on with it in the list.
    if (!peers.back()->ready()) std::fprintf(stderr, "peer %d not ready\n", i);
  }
  return peers;
}

// The approval bridge under the same flood: 0 when it holds the same targets.
int bridge_flood(int processes, int connections) {
  using namespace dravon::providers::adapter;
  auto bridge = PermissionBridgeRuntime::start(dravon::sandbox::PreparedWorkspace{}, "bench");
  if (!bridge) return 1;
  constexpr int kPrompts = 20;
  prompts(*bridge, 5);  // warm-up
  // The baseline has to be taken before the peers exist, as the target is a difference between the
  // two runs.
  const KeyedRuns quiet = prompts(*bridge, kPrompts);
  const std::string& address = bridge->server().address;
  auto peers = reconnecting_peers(
      static_cast<std::uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str())),
      processes, connections);
  const KeyedRuns flooded = prompts(*bridge, kPrompts);
  peers.clear();
  // Compares the slowest call of each run: 5 ms quiet and 305 ms flooded give 300 ms, within the
  // target. A negative difference passes as well.
  const double more = flooded.slowest_ms - quiet.slowest_ms;
  std::printf(
      "approval bridge, %d x %d reconnecting peers%s: %d of %d prompts unanswered (without peers "
      "%d), slowest %.1f ms (without peers %.1f ms, +%.1f ms) (target: 0 unanswered, < +1000 ms)\n",
      processes, connections, ::geteuid() == 0 ? " of uid 65534" : " of this account",
      flooded.failed, kPrompts, quiet.failed, flooded.slowest_ms, quiet.slowest_ms, more);
  // Failures in the quiet run are printed but do not change the result.
  return flooded.failed == 0 && more < 1000 ? 0 : 1;
}

int flood(int processes, int connections) {
  std::atomic<long> lines{0};
  install_model_egress_log_sink([&](const std::string&) { ++lines; });
  auto broker = ModelEgressBroker::start(bench::broker_authorization());
  if (!broker) return 1;
  const auto& env = broker->environment();
  constexpr int kRequests = 20;
  keyed_requests(env, 5);  // warm-up
  const KeyedRuns quiet = keyed_requests(env, kRequests);
  // sin_port is in network byte order, while the peers take a plain port number, as bridge_flood
  // passes it.
  auto peers = reconnecting_peers(ntohs(env.address.sin_port), processes, connections);
  // Read once the peers are running, so the difference covers just the flooded series and not the
  // warm-up or the quiet one.
  const long lines_before = lines.load();
  const auto flood_start = Clock::now();
  const KeyedRuns flooded = keyed_requests(env, kRequests);
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  // Taken before the peers are cleared, so lines logged while they shut down are left out.
  const long flood_lines = lines.load() - lines_before;
  peers.clear();
  const double more = flooded.slowest_ms - quiet.slowest_ms;
  std::printf(
      "%d x %d reconnecting peers%s: %d of %d keyed requests failed (without peers %d), slowest "
      "%.1f ms (without peers %.1f ms, +%.1f ms); %ld log lines in %.1f s "
      "(target: 0 failed, < +1000 ms)\n",
      processes, connections, ::geteuid() == 0 ? " of uid 65534" : " of this account",
      flooded.failed, kRequests, quiet.failed, flooded.slowest_ms, quiet.slowest_ms, more,
      flood_lines, seconds);
  const int broker_status = flooded.failed == 0 && more < 1000 ? 0 : 1;
  // The bridge run takes place even when the broker missed its target, and a miss in either gives
  // status 1.
  return bridge_flood(processes, connections) | broker_status;
}

}  // namespace

// Exit status is 0 when the targets hold, 1 when one is missed or a start fails, and 64 for an
// unknown mode.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "refusals") return refusals();
  if (mode == "memory") return memory();
  if (mode == "flood") {
    // atoi turns text that is not a number into 0, which means a flood with no peers.
    return flood(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atoi(argv[3]) : 40);
  }
  std::fprintf(stderr, "usage: broker_bench refusals|memory|flood [processes] [connections]\n");
  return 64;
}
