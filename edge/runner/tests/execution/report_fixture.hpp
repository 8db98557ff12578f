#pragma once

// A control plane on the loopback server, an attempt to report for, and the diagnostic lines
// its steps wrote.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "control_plane/test_support.hpp"
#include "execution/attempt_reports.hpp"

namespace dravon::execution_loop {

inline void PrintTo(const StepVerdict& verdict, std::ostream* os) {
  *os << "verdict " << static_cast<int>(verdict.action) << " " << verdict.reason;
}

inline void PrintTo(const TerminalResult& result, std::ostream* os) {
  *os << "{" << result.message << ", " << (result.success ? "success" : "failure") << ", "
      << result.failure_code.value_or("-") << "}";
}

}  // namespace dravon::execution_loop

namespace dravon::execution_loop::test {

// An exchange on `base_url` whose requests wait far longer than a test's patience, where the
// runner's own wait 5 s: a request that the platform holds ends only when its caller ends it.
inline control_plane::SecretExchange patient_exchange(const std::string& base_url) {
  using http_client_transport::HttpClientTransport;
  control_plane::test::clear_proxy_environment();
  const auto patient = [&] {
    return HttpClientTransport::with_timeout(base_url, 3600, std::uint64_t{10} << 20).value();
  };
  return control_plane::SecretExchange(patient(), patient(), patient(),
                                       std::string(control_plane::test::kSecret));
}

struct ReportFixture {
  control_plane::test::FakeControlPlane control;
  std::vector<std::string> lines;
  ReportTarget target{control.client, "att-1", 7, "CODEX",
                      [this](std::string_view line) { lines.emplace_back(line); }};

  // The JSON body of the n-th request.
  [[nodiscard]] json::Json body(std::size_t n) const {
    return json::parse(control.server.requests().at(n).body).value();
  }
  // The code member of each diagnostic line.
  [[nodiscard]] std::vector<std::string> line_codes() const {
    std::vector<std::string> codes;
    for (const std::string& line : lines) {
      codes.push_back(json::parse(line).value().at("code").get<std::string>());
    }
    return codes;
  }
};

}  // namespace dravon::execution_loop::test
