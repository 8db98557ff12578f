#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include "net/http_client_transport.hpp"
#include "testing/http_test_server.hpp"
#include "testing/patience.hpp"
#include "testing/process_checks.hpp"
#include "testing/proxy_environment.hpp"
#include "testing/proxy_stub.hpp"
#include "testing/tls_test_ca.hpp"

namespace dravon::http_client_transport {
namespace {

using testing::ConnectProxyStub;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TestCertificateAuthority;
using namespace std::chrono_literals;

void clear_transport_environment() {
  dravon::testing::clear_proxy_environment();
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) ::unsetenv(name);
}

// The transport's own time-out: far longer than anything a busy machine makes of an exchange
// on loopback, so that only the per-call time-outs under test ever run out.
constexpr std::chrono::seconds kTransportTimeout =
    std::chrono::duration_cast<std::chrono::seconds>(testing::kPatience);

HttpClientTransport transport_for(const std::string& endpoint) {
  auto transport = HttpClientTransport::with_timeout(
      endpoint, static_cast<std::uint64_t>(kTransportTimeout.count()), limits::kCommandLine.cap);
  EXPECT_TRUE(transport.has_value()) << endpoint;
  return *transport;
}

TransportRequest get(std::string path) { return {"GET", std::move(path), {}, std::nullopt}; }

// A GET whose per-call time-out is meant to run out in a given step. A busy machine may not even
// get that far within a short limit: one that runs out before the socket is opened is DNS_FAILED
// (the resolving step's), one before the request is sent CONNECT_TIMEOUT. Such an attempt, its
// code among `earlier`, says nothing of the step under test, so it is made again with the limit
// doubled from 300 ms, up to `longest`; the last attempt is returned as it ended.
std::expected<TransportResponse, TransportFailure> get_until_the_step_is_reached(
    const HttpClientTransport& transport, std::chrono::milliseconds longest,
    std::initializer_list<TransportFailure> earlier) {
  for (std::chrono::milliseconds limit(300);; limit *= 2) {
    auto response = transport.execute_with_timeout(get("/v1/x"), limit);
    const bool too_early =
        !response && std::find(earlier.begin(), earlier.end(), response.error()) != earlier.end();
    if (!too_early || limit * 2 > longest) return response;
  }
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  UniqueFd listener = testing::listen_on_loopback(port);
  return port;
}

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_transport_environment(); }
};

TEST_F(FailureTest, ServerMisbehaviourMapsToStableCodes) {
  HttpTestServer server;
  const auto transport = transport_for(server.base_url());
  struct Case {
    const char* name;
    ScriptedResponse response;
    TransportFailure expected;
  };
  const Case cases[] = {
      {"garbage status line", ScriptedResponse::raw_bytes("garbage\r\n\r\n"),
       TransportFailure::ProtocolError},
      {"status line without a version",
       ScriptedResponse::raw_bytes("200 OK\r\nContent-Length: 0\r\n\r\n"),
       TransportFailure::ProtocolError},
      {"close without answering", ScriptedResponse::close_without_answer(),
       TransportFailure::ConnectionClosed},
      {"close mid-body", ScriptedResponse::close_mid_body("{\"a\":", 100),
       TransportFailure::ConnectionClosed},
      {"reset", ScriptedResponse::reset(), TransportFailure::ConnectionReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto response = transport.execute_with_timeout(get("/v1/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), c.expected) << code(response.error());
  }
}

TEST_F(FailureTest, NothingListeningIsConnectionRefused) {
  const auto transport = transport_for("http://127.0.0.1:" + std::to_string(closed_port()));
  auto response = transport.execute_with_timeout(get("/v1/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), TransportFailure::ConnectionRefused);
}

TEST_F(FailureTest, SilentServerTimesOutWithinThePerCallTimeout) {
  HttpTestServer server;
  const auto transport = transport_for(server.base_url());
  server.enqueue(ScriptedResponse::never_answer());
  // The per-call limit stays far below the transport's own, which alone would hold the request
  // unanswered for kTransportTimeout.
  auto response = get_until_the_step_is_reached(
      transport, 20s, {TransportFailure::DnsFailed, TransportFailure::ConnectTimeout});
  ASSERT_FALSE(response.has_value());
  ASSERT_EQ(response.error(), TransportFailure::RequestTimeout) << code(response.error());
  // The server's own records: the client gave the held request up itself, and sooner than the
  // transport's own time-out could have ended it (a busy machine adds seconds, not a minute).
  ASSERT_TRUE(server.wait_for_requests(1));
  const RecordedRequest held = server.requests().at(0);
  std::optional<std::chrono::steady_clock::time_point> closed;
  ASSERT_TRUE(testing::eventually([&] {
    closed = server.closed_while_held(held.connection);
    return closed.has_value();
  })) << "the client kept the unanswered request open";
  EXPECT_LT(*closed - held.received_at, kTransportTimeout / 2)
      << "the per-call time-out must replace the transport's own: the request was closed "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*closed - held.received_at).count()
      << " ms after it arrived";
}

// A window ends requests already out, from another thread, however long their own time-out:
// shut while the answer is awaited, or a span after a flag it follows was set meanwhile; a
// request made once the window is over is not sent.
TEST_F(FailureTest, ARequestWindowEndsTheRequestsThatAreOut) {
  HttpTestServer server;
  const auto transport = transport_for(server.base_url());
  const auto patient = std::chrono::duration_cast<std::chrono::nanoseconds>(testing::kPatience);

  server.enqueue(ScriptedResponse::never_answer());
  const auto shut = std::make_shared<RequestWindow>();
  std::thread shutter([&] {
    if (server.wait_for_requests(1)) shut->shut();
  });
  auto response = transport.execute_with_timeout(get("/v1/x"), patient, shut);
  shutter.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), TransportFailure::RequestTimeout) << code(response.error());

  server.enqueue(ScriptedResponse::never_answer());
  std::atomic<bool> stop{false};
  const auto following = std::make_shared<RequestWindow>();
  following->follow(stop, 200ms);
  std::thread stopper([&] {
    if (server.wait_for_requests(2)) stop.store(true);
  });
  response = transport.execute_with_timeout(get("/v1/x"), patient, following);
  stopper.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), TransportFailure::RequestTimeout) << code(response.error());
  ASSERT_TRUE(following->flag_seen() && following->end());
  EXPECT_EQ(*following->end() - *following->flag_seen(), 200ms);

  response = transport.execute_with_timeout(get("/v1/x"), patient, shut);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), TransportFailure::RequestTimeout) << code(response.error());
  EXPECT_EQ(server.requests().size(), 2u) << "a request went out after its window";
}

TEST_F(FailureTest, StalledTlsHandshakeIsAConnectTimeout) {
  HttpTestServer plain;  // accepts, then waits for an HTTP head that a TLS client never sends
  const auto transport = transport_for("https://127.0.0.1:" + std::to_string(plain.port()));
  // A limit doubled past the connection's own (10 s) gives way to it, which ends in the same code.
  auto response = get_until_the_step_is_reached(transport, 20s, {TransportFailure::DnsFailed});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), TransportFailure::ConnectTimeout) << code(response.error());
  EXPECT_TRUE(testing::eventually([&] { return plain.connection_count() > 0; }))
      << "the client never reached the server";
}

TEST_F(FailureTest, TlsVerifiesAgainstTheTrustStore) {
  TestCertificateAuthority ca;
  const auto dir =
      std::filesystem::temp_directory_path() / ("dravon-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ca.write_certificate(dir / "ca.pem");

  HttpTestServer untrusted(TestCertificateAuthority::self_signed({"localhost"}, {"127.0.0.1"}));
  HttpTestServer trusted(ca.issue({"localhost"}, {"127.0.0.1"}));
  HttpTestServer wrong_name(ca.issue({"elsewhere.test"}, {}));
  trusted.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));

  // A handshake under the sanitizers on a busy machine can take longer than the usual time-out,
  // and a time-out here would hide the verdict this test is about. The connection's own limit
  // (10 s) covers the handshake: such a request is made again.
  const auto patient = [](const std::string& endpoint) {
    auto transport = HttpClientTransport::with_timeout(endpoint, 60, limits::kCommandLine.cap);
    EXPECT_TRUE(transport.has_value()) << endpoint;
    return *transport;
  };
  // Without the test authority in the trust store nothing verifies. The store holds another
  // authority only: the system's whole store, read in the handshake, took longer than the
  // connection's limit in every try at load 50.
  TestCertificateAuthority other;
  other.write_certificate(dir / "other.pem");
  ::setenv("SSL_CERT_FILE", (dir / "other.pem").c_str(), 1);
  auto plain_store = patient(trusted.base_url()).execute_with_timeout(get("/v1/x"), 60s);
  for (int again = 0;
       again < 4 && !plain_store && plain_store.error() == TransportFailure::ConnectTimeout;
       ++again) {
    plain_store = patient(trusted.base_url()).execute_with_timeout(get("/v1/x"), 60s);
  }
  ASSERT_FALSE(plain_store.has_value());
  EXPECT_EQ(plain_store.error(), TransportFailure::TlsFailed);

  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto ok = patient(trusted.base_url()).execute_with_timeout(get("/v1/x"), 60s);
  ASSERT_TRUE(ok.has_value()) << code(ok.error());
  EXPECT_EQ(ok->body, R"({"ok":true})");
  for (HttpTestServer* server : {&untrusted, &wrong_name}) {
    auto refused = patient(server->base_url()).execute_with_timeout(get("/v1/x"), 60s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), TransportFailure::TlsFailed) << code(refused.error());
    EXPECT_TRUE(server->requests().empty());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(FailureTest, ProxyRefusalAndTunnel) {
  TestCertificateAuthority ca;
  const auto dir =
      std::filesystem::temp_directory_path() / ("dravon-proxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ca.write_certificate(dir / "ca.pem");
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  HttpTestServer platform(ca.issue({"platform.test"}, {}));
  platform.enqueue(ScriptedResponse::json(200, "{}"));
  const std::string endpoint = "https://platform.test:" + std::to_string(platform.port());

  auto refusing = ConnectProxyStub::refusing(403);
  ::setenv("HTTPS_PROXY", refusing.url().c_str(), 1);
  auto refused = transport_for(endpoint).execute_with_timeout(get("/v1/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TransportFailure::ProxyFailed) << code(refused.error());
  EXPECT_EQ(refusing.request_lines(),
            std::vector<std::string>{"CONNECT platform.test:" + std::to_string(platform.port()) +
                                     " HTTP/1.1"});

  auto tunnelling = ConnectProxyStub::tunnelling(platform.port());
  ::unsetenv("HTTPS_PROXY");
  ::setenv("https_proxy", tunnelling.url().c_str(), 1);
  auto through = transport_for(endpoint).execute_with_timeout(get("/v1/x"));
  ASSERT_TRUE(through.has_value()) << code(through.error());
  EXPECT_EQ(platform.requests().at(0).request_line, "GET /v1/x HTTP/1.1");
  std::filesystem::remove_all(dir);
}

TEST_F(FailureTest, AnUnusableProxyValueIsARequestFailureNotAProxyFailure) {
  // Only a proxy that refuses or fails the tunnel is a proxy failure; a value that names no
  // usable proxy is an invalid proxy URL.
  for (const char* value : {"::::", "http://:8080", "http://proxy.test:99999", "http://[::1"}) {
    SCOPED_TRACE(value);
    ::setenv("HTTP_PROXY", value, 1);
    auto response = transport_for("http://platform.test:8080").execute_with_timeout(get("/v1/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), TransportFailure::RequestFailed) << code(response.error());
  }
}

TEST_F(FailureTest, PlainHttpUsesUpperCaseProxyButLoopbackBypassesIt) {
  auto proxy = ConnectProxyStub::refusing();
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  auto via_proxy = transport_for("http://platform.test:8080").execute_with_timeout(get("/v1/x"));
  ASSERT_TRUE(via_proxy.has_value()) << code(via_proxy.error());
  EXPECT_EQ(via_proxy->status, 502);
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET http://platform.test:8080/v1/x HTTP/1.1"});

  HttpTestServer local;
  local.enqueue(ScriptedResponse::json(200, "{}"));
  auto direct = transport_for(local.base_url()).execute_with_timeout(get("/v1/x"));
  ASSERT_TRUE(direct.has_value()) << code(direct.error());
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(proxy.request_lines().size(), 1u) << "a loopback request must never reach a proxy";
}

TEST(ProxyChoiceTest, PrecedenceAndLoopbackBypass) {
  const auto env = [](std::vector<std::pair<const char*, const char*>> values) {
    return [values](const char* name) -> std::optional<std::string> {
      for (const auto& [n, v] : values) {
        if (std::string_view(n) == name) return std::string(v);
      }
      return std::nullopt;
    };
  };
  const auto all = env({{"HTTPS_PROXY", "http://upper-https"},
                        {"https_proxy", "http://lower-https"},
                        {"HTTP_PROXY", "http://upper-http"},
                        {"ALL_PROXY", "http://all"},
                        {"NO_PROXY", "internal.example"}});
  EXPECT_EQ(choose_proxy("https", "api.example", all).proxy, "http://lower-https");
  EXPECT_EQ(choose_proxy("https", "api.example", all).no_proxy, "internal.example");
  EXPECT_EQ(choose_proxy("http", "api.example", all).proxy, "http://upper-http");
  EXPECT_EQ(choose_proxy("http", "api.example", env({{"all_proxy", "http://all"}})).proxy,
            "http://all");
  EXPECT_EQ(
      choose_proxy("https", "api.example", env({{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://all"}}))
          .proxy,
      "http://all");
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(choose_proxy("http", host, all).proxy, "");
    EXPECT_EQ(choose_proxy("https", host, all).proxy, "");
  }
}

TEST(FailureMappingTest, EveryFailureHasItsOwnCode) {
  std::set<std::string_view> seen;
  for (int i = 0; i <= static_cast<int>(kLastTransportFailure); ++i) {
    const std::string_view text = code(static_cast<TransportFailure>(i));
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.starts_with("CLI_"));
    EXPECT_TRUE(seen.insert(text).second) << "two failures share a code";
  }
}

TEST(FailureMappingTest, EveryKindOfClientFailure) {
  using Kind = ClientFailure::Kind;
  using Phase = ClientFailure::Phase;
  struct Case {
    ClientFailure failure;
    const char* expected;
  };
  const Case cases[] = {
      {{Kind::Protocol, 0, Phase::Exchanging}, "CLI_HTTP_PROTOCOL_ERROR"},
      {{Kind::Os, ECONNREFUSED, Phase::Connecting}, "CLI_HTTP_CONNECTION_REFUSED"},
      {{Kind::Os, ECONNRESET, Phase::Exchanging}, "CLI_HTTP_CONNECTION_RESET"},
      {{Kind::Os, EHOSTUNREACH, Phase::Connecting}, "CLI_HTTP_NETWORK_UNREACHABLE"},
      {{Kind::Os, ENETUNREACH, Phase::Connecting}, "CLI_HTTP_NETWORK_UNREACHABLE"},
      {{Kind::Os, ECONNABORTED, Phase::Exchanging}, "CLI_HTTP_CONNECTION_CLOSED"},
      {{Kind::Os, ENOTCONN, Phase::Exchanging}, "CLI_HTTP_CONNECTION_CLOSED"},
      {{Kind::Os, EPIPE, Phase::Exchanging}, "CLI_HTTP_CONNECTION_CLOSED"},
      {{Kind::EndOfStream, 0, Phase::Exchanging}, "CLI_HTTP_CONNECTION_CLOSED"},
      {{Kind::Os, ETIMEDOUT, Phase::Connecting}, "CLI_HTTP_REQUEST_TIMEOUT"},
      {{Kind::Os, EACCES, Phase::Connecting}, "CLI_HTTP_REQUEST_FAILED"},
      {{Kind::Timeout, 0, Phase::Resolving}, "CLI_HTTP_DNS_FAILED"},
      {{Kind::Timeout, 0, Phase::Connecting}, "CLI_HTTP_CONNECT_TIMEOUT"},
      {{Kind::Timeout, 0, Phase::Exchanging}, "CLI_HTTP_REQUEST_TIMEOUT"},
      {{Kind::HostNotFound, 0, Phase::Resolving}, "CLI_HTTP_DNS_FAILED"},
      {{Kind::Tls, 0, Phase::Connecting}, "CLI_HTTP_TLS_FAILED"},
      {{Kind::ProxyTunnel, 0, Phase::Connecting}, "CLI_HTTP_PROXY_FAILED"},
      {{Kind::Other, 0, Phase::Exchanging}, "CLI_HTTP_REQUEST_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(code(http_transport_failure(c.failure)), c.expected);
  }
}

}  // namespace
}  // namespace dravon::http_client_transport
