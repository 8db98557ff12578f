// The runtime guardrail's hot paths, each against a baseline measured in the same run:
//   guardrail_bench classify    runtime_tool_actions over an 8 MiB JSON input naming 10000 paths
//                               against json::parse of the same text (target: at most 3 times)
//   guardrail_bench round-trip  one authorize_runtime round trip against a plain report_event to
//                               the same loopback server (target: at most 1.2 times)
// Each reports its figures and exits 1 when the target is missed.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "control_plane/client.hpp"
#include "control_plane/exchange.hpp"
#include "execution/action_classification.hpp"
#include "execution/guardrail_authorization.hpp"
#include "testing/bench_timing.hpp"
#include "testing/http_test_server.hpp"

using dravon::testing::best_seconds;

namespace {

namespace cp = dravon::control_plane;
namespace loop = dravon::execution_loop;
using Clock = std::chrono::steady_clock;
using dravon::testing::HttpTestServer;
using dravon::testing::ScriptedResponse;

int verdict(const char* what, double ratio, double target) {
  std::printf("%s ratio %.3f (target <= %.2f)\n", what, ratio, target);
  return ratio <= target ? 0 : 1;
}

// An edit naming 10000 files, each with new content, 8 MiB in all.
std::string edit_input() {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  constexpr int kPaths = 10000;
  const std::string filler((kBytes / kPaths) - 96, 'x');
  std::string text = R"({"edits":[)";
  for (int i = 0; i < kPaths; ++i) {
    if (i > 0) text += ',';
    text += R"({"path":"src/module_)" + std::to_string(i) + R"(/file.rs","new_text":"fn f() { )" +
            filler + R"( }","kind":"update"})";
  }
  text += "]}";
  return text;
}

int classify() {
  const std::string input = edit_input();
  dravon::providers::adapter::RunningProvider run;
  run.workspace_dir = "/nonexistent-workspace";
  std::size_t actions = 0;
  const double parse = best_seconds(5, [&] {
    const auto value = dravon::json::parse(input);
    if (!value) std::abort();
  });
  const double classified = best_seconds(
      5, [&] { actions = loop::runtime_tool_actions("Edit", input, std::nullopt, run).size(); });
  std::printf("classify: %zu bytes, %zu actions, parse %.1f ms, runtime_tool_actions %.1f ms\n",
              input.size(), actions, parse * 1e3, classified * 1e3);
  if (actions != 10001) return 1;
  return verdict("classify", classified / parse, 3.0);
}

int round_trip() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  HttpTestServer server;
  server.set_handler([](const dravon::testing::RecordedRequest& r) {
    if (r.target.find("guardrails:authorize") != std::string::npos) {
      return ScriptedResponse::json(
          200, R"({"decision":"ALLOW","policyVersion":1,"enforcing":true,"reason":"ok"})");
    }
    return ScriptedResponse::json(200, "{}");
  });
  auto exchange = cp::SecretExchange::for_endpoint(server.base_url(), "bench-secret");
  if (!exchange) return 1;
  const cp::ControlPlaneClient client(*exchange, "t-1", "r-1");
  cp::ClaimedLease lease;
  lease.attempt_id = "0190f0c2-aaaa-7bbb-8ccc-0123456789ab";
  lease.fencing_token = 7;
  std::atomic<bool> stop{false};
  const auto action = loop::preauthorization_actions("bench", {})[0];
  constexpr int kCalls = 300;
  // The two are measured in alternate rounds so that a busy machine slows both alike.
  double report = 1e300;
  double authorize = 1e300;
  for (int round = 0; round < 7; ++round) {
    report = std::min(
        report, best_seconds(1, [&] {
          for (int i = 0; i < kCalls; ++i) {
            if (!client.report_event(lease.attempt_id, lease.fencing_token, "PROGRESS", "bench"))
              std::abort();
          }
        }));
    authorize = std::min(authorize, best_seconds(1, [&] {
                           for (int i = 0; i < kCalls; ++i) {
                             if (!loop::authorize_runtime(client, lease, action, stop))
                               std::abort();
                           }
                         }));
  }
  std::printf("round-trip: report_event %.1f us, authorize_runtime %.1f us per call\n",
              report / kCalls * 1e6, authorize / kCalls * 1e6);
  return verdict("round-trip", authorize / report, 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "classify") return classify();
  if (what == "round-trip") return round_trip();
  std::fprintf(stderr, "usage: guardrail_bench classify|round-trip\n");
  return 2;
}
