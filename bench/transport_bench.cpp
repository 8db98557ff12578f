// Speed and memory of the HTTP client transport against the loopback test server.
//   transport_bench sequential   100 small requests: connections used and mean time, against a
//                                baseline of a new transport (so a new connection) per request
//   transport_bench download     a 100 MiB download_to: peak resident memory of the process
//   transport_bench json         a 10 MiB JSON answer: peak resident memory against the body
//   transport_bench after-pause  processor time of one request after pauses of 0 to 5 s, what
//                                an idle runner's rare calls cost where the host takes back
//                                untouched memory (bench/idle_warm.sh)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client_transport.hpp"
#include "testing/bench_timing.hpp"
#include "testing/http_test_server.hpp"

namespace {

using dravon::http_client_transport::HttpClientTransport;
using dravon::http_client_transport::TransportRequest;
using dravon::testing::HttpTestServer;
using dravon::testing::ScriptedResponse;
using dravon::testing::thread_cpu_seconds;
namespace limits = dravon::http_client_transport::limits;
using namespace std::chrono_literals;

// The kernel keeps this as a high-water mark in KiB that never falls, so the difference of two
// readings shows only growth beyond the earlier peak. Memory used and released before the first
// reading can hide later use.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Ends the process with status 2 when no transport can be built, so callers use the result
// unchecked and status 1 stays for a failed request or a missed limit.
HttpClientTransport transport_for(const HttpTestServer& server, std::uint64_t cap) {
  auto transport = HttpClientTransport::with_timeout(server.base_url(), 60, cap);
  if (!transport) std::exit(2);
  return *transport;
}

// Passes only if all 100 requests shared one connection; the times are printed but do not affect
// the exit status.
int sequential() {
  constexpr int kRequests = 100;
  HttpTestServer server;
  server.set_handler([](const auto&) { return ScriptedResponse::json(200, R"({"ok":true})"); });
  const TransportRequest request{
      "GET", "/v1/profile", {{"Authorization", "Bearer t"}}, std::nullopt};

  // Built before the clock starts, so the reused figure holds requests only, the first of which
  // has to connect.
  const auto reused = transport_for(server, limits::kCommandLine.cap);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (!reused.execute_with_timeout(request)) return 1;
  }
  const auto reused_time = std::chrono::steady_clock::now() - start;
  // Read before the baseline loop, whose own connections would otherwise be counted here.
  const std::size_t reused_connections = server.connection_count();

  const auto baseline_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    // The temporary transport dies at the end of this condition, so no connection survives into
    // the next pass. The baseline therefore also pays for building the transport.
    if (!transport_for(server, limits::kCommandLine.cap).execute_with_timeout(request)) return 1;
  }
  const auto baseline_time = std::chrono::steady_clock::now() - baseline_start;

  // The total is divided by the request count: 5 ms for 100 requests gives 50 us. Against a
  // baseline of 150 us the printed ratio is 3.00, and above 1 means reuse is faster.
  const double mean_us = std::chrono::duration<double, std::micro>(reused_time).count() / kRequests;
  const double baseline_us =
      std::chrono::duration<double, std::micro>(baseline_time).count() / kRequests;
  std::printf(
      "sequential: %d requests over %zu connection(s), mean %.1f us (new connection each: %.1f us, "
      "ratio %.2f)\n",
      kRequests, reused_connections, mean_us, baseline_us, baseline_us / mean_us);
  return reused_connections == 1 ? 0 : 1;
}

int download() {
  constexpr std::uint64_t kSize = 100 * limits::kMiB;
  HttpTestServer server;
  server.enqueue(ScriptedResponse::filled(200, kSize, ScriptedResponse::Framing::Chunked));
  const auto transport = transport_for(server, limits::kCommandLine.cap);
  // The process id keeps the files of benchmarks running at the same time apart.
  const auto target =
      std::filesystem::temp_directory_path() / ("dravon-bench-" + std::to_string(::getpid()));
  const long before = peak_rss_kib();
  const auto result =
      transport.download_to(server.url("/downloads/package"), target, std::chrono::seconds(60),
                            limits::kAttachmentDownload.cap);
  const long after = peak_rss_kib();
  // Taken before the file is removed; a missing file counts as 0 bytes and so fails the size check
  // below.
  const auto size = std::filesystem::exists(target) ? std::filesystem::file_size(target) : 0;
  std::filesystem::remove(target);
  std::printf(
      "download: 100 MiB to a file (%s, %ju bytes), peak RSS %ld KiB (before: %ld KiB; limit 32768 "
      "KiB)\n",
      result ? "ok" : "failed", static_cast<std::uintmax_t>(size), after, before);
  // The absolute peak decides, not its growth since `before`. The limit is 32 MiB, so holding the
  // whole 100 MiB body in memory would fail.
  return result && size == kSize && after < 32 * 1024 ? 0 : 1;
}

int json() {
  constexpr std::uint64_t kSize = 10 * limits::kMiB;
  HttpTestServer server;
  server.enqueue(
      ScriptedResponse::filled(200, kSize, ScriptedResponse::Framing::ContentLength, '7'));
  const auto transport = transport_for(server, limits::kCommandLine.cap);
  const long before = peak_rss_kib();
  const auto response = transport.execute_with_timeout({"GET", "/v1/big", {}, std::nullopt});
  const long after = peak_rss_kib();
  // Growth is in KiB, hence the factor 1024: 20480 KiB for the 10 MiB body gives 2.00.
  const double ratio = static_cast<double>(after - before) * 1024.0 / static_cast<double>(kSize);
  std::printf("json: 10 MiB answer (%s), peak RSS grew %ld KiB, %.2f times the body (limit 4)\n",
              response ? "ok" : "failed", after - before, ratio);
  return response && response->body.size() == kSize && ratio < 4.0 ? 0 : 1;
}

// The pauses add up to 9.15 s and each is taken seven times, so a run lasts at least 64 s.
int after_pause() {
  HttpTestServer server;
  server.set_handler([](const auto&) { return ScriptedResponse::json(200, R"({"ok":true})"); });
  const TransportRequest request{
      "GET", "/v1/profile", {{"Authorization", "Bearer t"}}, std::nullopt};
  const auto transport = transport_for(server, limits::kCommandLine.cap);
  // Opens the connection outside the measurement, so no sample includes connecting.
  if (!transport.execute_with_timeout(request)) return 1;
  std::printf("after-pause: processor time of one request on a kept connection, median of 7:");
  for (const auto pause : {0ms, 150ms, 1000ms, 3000ms, 5000ms}) {
    std::vector<double> costs;
    for (int i = 0; i < 7; ++i) {
      std::this_thread::sleep_for(pause);
      // Read after the sleep, so the pause is not charged to the request.
      const double before = thread_cpu_seconds();
      if (!transport.execute_with_timeout(request)) return 1;
      costs.push_back((thread_cpu_seconds() - before) * 1e6);
    }
    std::printf("  %.0f us after %.2f s", dravon::testing::median(costs),
                std::chrono::duration<double>(pause).count());
    // The line gets its newline only at the end, and the last pause alone takes 35 s; flushing
    // shows each result as it arrives.
    std::fflush(stdout);
  }
  std::printf("\n");
  // A reconnect after any pause would make the samples incomparable, so it fails the run.
  return server.connection_count() == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Cleared before any server or transport exists, so an inherited proxy setting cannot divert the
  // loopback requests.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  // One mode per process, so no mode's memory peak carries over into another's reading.
  if (mode == "sequential") return sequential();
  if (mode == "download") return download();
  if (mode == "json") return json();
  if (mode == "after-pause") return after_pause();
  std::fprintf(stderr, "usage: transport_bench sequential|download|json|after-pause\n");
  return 2;
}
