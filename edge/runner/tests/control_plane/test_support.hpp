#pragma once

// A control plane played by the loopback test server, and texts that describe a client's
// results so that tables of cases can compare them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include "control_plane/client.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon::control_plane::test {

using dravon::testing::HttpTestServer;
using dravon::testing::RecordedRequest;
using dravon::testing::ScriptedResponse;

using dravon::testing::clear_proxy_environment;

inline constexpr std::string_view kSecret = "runner-secret-1";

// An exchange with the runner's own transports on the test server, and a client over it.
struct FakeControlPlane {
  FakeControlPlane()
      : exchange((clear_proxy_environment(),
                  SecretExchange::for_endpoint(server.base_url(), std::string(kSecret)).value())),
        client(exchange, "t-1", "r-1") {}

  HttpTestServer server;
  SecretExchange exchange;
  ControlPlaneClient client;
};

// The request's headers without the two that the HTTP client adds itself.
inline std::vector<std::pair<std::string, std::string>> our_headers(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers) {
    if (name != "Host" && name != "Content-Length") out.emplace_back(name, value);
  }
  return out;
}

inline std::string describe(const Done& result) {
  return result ? "ok" : "fail:" + result.error().text;
}

template <typename T, typename Show>
std::string describe(const std::expected<T, CallFailure>& result, Show show) {
  return result ? "ok:" + show(*result) : "fail:" + result.error().text;
}

// A lease request's failure with its status, code and whether it may be sent again.
inline std::string describe_lease(const Done& result) {
  if (result) return "ok";
  const CallFailure& f = result.error();
  return "lease:" + (f.status ? std::to_string(*f.status) : std::string("-")) + "|" +
         f.code.value_or("-") + "|" + f.text + "|retry=" + (f.temporary() ? "1" : "0");
}

// A report's failure and whether the refusal is final.
template <typename T>
std::string describe_report(const std::expected<T, CallFailure>& result) {
  if (result) return "ok";
  return "report:" + result.error().text +
         "|auth=" + (result.error().kind == CallFailureKind::kRejected ? "1" : "0");
}

}  // namespace dravon::control_plane::test
