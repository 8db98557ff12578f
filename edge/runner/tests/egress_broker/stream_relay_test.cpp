/*
 * Checks how the broker relays answers that arrive in pieces, stall, break off or never start, and
 * how it names each failure. The stream tests script the platform side with PacedUpstream, whose
 * gates hold the script still while the agent side is examined, and then look at the bytes
 * received and the captured log. A stream cut short is recognised by its missing zero chunk. The
 * last tests call the classification, header and disconnect checks directly, without a broker.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.hpp"
#include "broker_test_support.hpp"
#include "egress_broker/answer_checks.hpp"
#include "egress_broker/broker.hpp"
#include "paced_upstream.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/tls_test_ca.hpp"

namespace dravon::egress_broker {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::PacedUpstream;
using Step = PacedUpstream::Step;

const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
// What the broker makes of kSseHead: it writes its own head, adding Connection and Cache-Control,
// so the two texts must not be mixed up in comparisons.
const std::string kAgentHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
    "chunked\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";

// A complete chunk whose size line is fixed at 6, for "event" plus one digit. It holds for i from
// 0 to 9; 10 would make seven bytes and break the framing.
std::string event(int i) { return "6\r\nevent" + std::to_string(i) + "\r\n"; }

class StreamRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
    // The log is shared between tests, so lines from an earlier one are removed before anything is
    // counted.
    CapturedLog::instance().take();
  }

  // May be called again within a test: emplace destroys the running broker before the new one
  // takes its place.
  void start(const std::string& endpoint, egress_transport::Limits limits = {}) {
    auto started =
        ModelEgressBroker::start_with_limits_for_tests(test::valid_authorization(endpoint), limits);
    ASSERT_TRUE(started.has_value());
    broker_.emplace(std::move(*started));
  }

  // Connects as the agent and sends a model request.
  UniqueFd ask() const {
    const auto& env = broker_->environment();
    const std::size_t path = env.base_url.find('/', 7);
    const std::string body = R"({"model":"glm-4.6","stream":true})";
    const std::string text =
        "POST " + env.base_url.substr(path) +
        "/chat/completions HTTP/1.1\r\nHost: " + env.base_url.substr(7, path - 7) +
        "\r\nAuthorization: Bearer " + env.api_key +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    UniqueFd agent = test::connect_to(env.address);
    test::send_text(agent.get(), text);
    // The connection is handed over open, with nothing read yet. Closing the returned descriptor
    // is how a test makes the agent leave.
    return agent;
  }

  // Reads until `text` has arrived (or the peer closes); everything read so far.
  static std::string read_until(int fd, std::string& so_far, std::string_view text) {
    char buffer[4096];
    // so_far carries over between calls, so text that has already arrived returns at once without
    // reading. A read may also bring bytes beyond `text`, and these are kept.
    while (so_far.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      so_far.append(buffer, static_cast<std::size_t>(n));
    }
    return so_far;
  }

  std::optional<ModelEgressBroker> broker_;
};

TEST_F(StreamRelayTest, HeadSplitAcrossReadsStillEndsTheHeadClock) {
  // Events come more often than the idle limit, so only the head limit could cut the stream.
  egress_transport::Limits limits;
  limits.answer_head = 300ms;
  limits.idle = 400ms;
  // Holding back the last "\n" for 50 ms leaves the head incomplete at first, so its end arrives
  // in a later read. The five events then take 750 ms, well past the 300 ms head limit, while each
  // 150 ms gap stays below the 400 ms idle limit.
  std::vector<Step> steps = {{kSseHead.substr(0, kSseHead.size() - 1), 50ms}, {"\n"}};
  for (int i = 0; i < 5; ++i) steps.push_back({event(i), 150ms});
  steps.push_back({"0\r\n\r\n"});
  PacedUpstream upstream(steps);
  start(upstream.base_url(), limits);
  UniqueFd agent = ask();
  std::string expected = kAgentHead;
  for (int i = 0; i < 5; ++i) expected += event(i);
  EXPECT_EQ(test::read_all(agent.get()), expected + "0\r\n\r\n");
  EXPECT_TRUE(CapturedLog::instance().take().empty());
}

TEST_F(StreamRelayTest, EachEventArrivesBeforeTheNextIsSent) {
  // The script stops at a gate after events 1 and 2. As long as a gate is shut the platform sends
  // nothing more, so an event that reaches the agent then cannot have been held back until the
  // next one came.
  PacedUpstream upstream(
      {{kSseHead + event(1), {}, true}, {event(2), {}, true}, {event(3)}, {"0\r\n\r\n"}});
  start(upstream.base_url());
  UniqueFd agent = ask();
  std::string got;
  read_until(agent.get(), got, "event1\r\n");
  EXPECT_EQ(got, kAgentHead + event(1));
  upstream.open_gate();
  read_until(agent.get(), got, "event2\r\n");
  EXPECT_EQ(got, kAgentHead + event(1) + event(2));
  upstream.open_gate();
  // read_until may already have taken some of the rest, so the two parts are joined before
  // comparing.
  EXPECT_EQ(got + test::read_all(agent.get()),
            kAgentHead + event(1) + event(2) + event(3) + "0\r\n\r\n");
}

TEST_F(StreamRelayTest, IdleStallEndsTheStreamWithoutTerminator) {
  egress_transport::Limits limits;
  limits.idle = 300ms;
  // The gate is never opened, so after one event the platform keeps the connection open and silent
  // until the idle limit of 300 ms ends the stream.
  PacedUpstream upstream({{kSseHead + event(0), {}, true}});
  start(upstream.base_url(), limits);
  UniqueFd agent = ask();
  EXPECT_EQ(test::read_all(agent.get()), kAgentHead + event(0));
  const auto lines = CapturedLog::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("model_egress_stream_end task_id=" + std::string(test::kTaskId) +
                                   " request_kind=model_chat_completion stage=receive_body "
                                   "elapsed_ms="));
  // The 6 bytes are the payload "event0"; chunk sizes and line ends are not counted.
  EXPECT_TRUE(lines[0].ends_with(" received_bytes=6 cause=TimedOut")) << lines[0];
}

TEST_F(StreamRelayTest, AgentLeavingMidStreamClosesTheUpstreamCall) {
  const std::string data(10'000, 'd');
  // 2710 in hex is 10,000, the length of the data. The shut gate then keeps the answer unfinished,
  // so the agent leaves in mid-stream.
  PacedUpstream upstream({{kSseHead + "2710\r\n" + data + "\r\n", {}, true}});
  start(upstream.base_url());
  {
    UniqueFd agent = ask();
    // The relay writes one chunk per upstream read, so the 10,000 bytes may come in several.
    std::string got;
    // Counts payload bytes wherever the chunk borders fall. The head is skipped because it
    // contains the letter itself, as in "chunked", and before the head is complete the count is 0.
    const auto data_bytes = [&] {
      return got.size() < kAgentHead.size()
                 ? 0
                 : std::count(got.begin() + static_cast<std::ptrdiff_t>(kAgentHead.size()),
                              got.end(), 'd');
    };
    char buffer[4096];
    while (data_bytes() < 10'000) {
      const ssize_t n = ::recv(agent.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(got.starts_with(kAgentHead));
  }
  // Leaving the block closed the agent's socket. The script is waiting at its gate, where
  // PacedUpstream watches the connection, so it notices when the broker hangs up.
  EXPECT_TRUE(upstream.wait_for_close(5s));
  std::vector<std::string> lines;
  ASSERT_TRUE(dravon::testing::eventually([&] {
    for (auto& line : CapturedLog::instance().take()) lines.push_back(line);
    return !lines.empty();
  }));
  ASSERT_EQ(lines.size(), 1u) << "a line, no record";
  EXPECT_TRUE(lines[0].ends_with(" received_bytes=10000 cause=ConnectionAborted")) << lines[0];
}

TEST_F(StreamRelayTest, StopMidStreamLeavesTheTerminatorOut) {
  PacedUpstream upstream({{kSseHead + event(0), {}, true}});
  start(upstream.base_url());
  UniqueFd agent = ask();
  std::string got;
  read_until(agent.get(), got, "event0\r\n");
  // Destroys the broker while the platform still holds the stream open. The agent must see its
  // connection end without a zero chunk, or it would take the cut stream for a complete one.
  broker_.reset();
  EXPECT_EQ(got + test::read_all(agent.get()), kAgentHead + event(0));
}

// The same request goes to two TLS servers, one with a certificate from the authority in
// SSL_CERT_FILE and one with a self-signed certificate. The bundle is written and the variable set
// before the first broker starts.
TEST_F(StreamRelayTest, UpstreamTlsIsVerified) {
  dravon::test::TempDir dir;
  testing::TestCertificateAuthority ca;
  const auto bundle = dir.path() / "ca.pem";
  ca.write_certificate(bundle);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);

  testing::HttpTestServer trusted(ca.issue({"localhost"}, {"127.0.0.1"}));
  trusted.enqueue(testing::ScriptedResponse::json(200, "{}"));
  start("https://localhost:" + std::to_string(trusted.port()));
  UniqueFd agent = ask();
  EXPECT_EQ(test::read_all(agent.get()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n2\r\n{}\r\n0\r\n\r\n");

  testing::HttpTestServer untrusted(
      testing::TestCertificateAuthority::self_signed({"localhost"}, {"127.0.0.1"}));
  // Replaces the broker with one for the second server. The bundle still names the first authority
  // alone, so the handshake fails and the agent gets a 502.
  start("https://localhost:" + std::to_string(untrusted.port()));
  UniqueFd second = ask();
  EXPECT_EQ(test::status_of(test::read_all(second.get())), 502);
  const auto lines = CapturedLog::instance().take();
  // The log has not been read since SetUp, so one line in total also shows that the verified call
  // logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  const auto record = json::parse(lines[0]).value();
  EXPECT_EQ(record["stage"], "tls_handshake");
  EXPECT_EQ(record["cause"], "tls_failed");
  EXPECT_EQ(lines[0].find("dvtt_"), std::string::npos) << "the task token never reaches a line";
}

TEST_F(StreamRelayTest, ConnectTimeOutAgainstAFullAcceptQueue) {
  // A listener that never accepts, with its one-place queue taken: further SYNs are dropped.
  std::uint16_t port = 0;
  UniqueFd listener = testing::listen_on_loopback(port);
  // Calling listen again on a listening socket changes its backlog, here to 0, which on Linux
  // leaves room for one waiting connection.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Keeps the sockets open until the test ends, so that the place in the queue stays taken.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because connects beyond the first may get no reply and would hang the test.
    // Their results are ignored: it is enough that the queue is full.
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<const sockaddr*>(&address),
                    sizeof address);
  }
  egress_transport::Limits limits;
  limits.connect = 300ms;
  start("http://127.0.0.1:" + std::to_string(port), limits);
  UniqueFd agent = ask();
  EXPECT_EQ(test::status_of(test::read_all(agent.get())), 502);
  const auto lines = CapturedLog::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  const auto record = json::parse(lines[0]).value();
  EXPECT_EQ(record["stage"], "connect");
  // This differs from "connection_failed", the cause for a closed port, though the stage is the
  // same.
  EXPECT_EQ(record["cause"], "connect_timeout");
}

TEST_F(StreamRelayTest, DocumentPagesRelayUpTo84MiB) {
  testing::HttpTestServer upstream;
  start(upstream.base_url());
  const auto& env = broker_->environment();
  const std::string host = env.base_url.substr(7, env.base_url.find('/', 7) - 7);
  const std::string request = "POST " + test::workspace_path() +
                              "/files/document-pages:render HTTP/1.1\r\nHost: " + host +
                              "\r\nAuthorization: Bearer " + env.api_key +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  // 84 × 1,048,576 is 88,080,384, the largest body relayed whole; the second length is one byte
  // over.
  for (const std::uint64_t length : {std::uint64_t{88'080'384}, std::uint64_t{88'080'385}}) {
    SCOPED_TRACE(length);
    upstream.enqueue(testing::ScriptedResponse::filled(200, length));
    UniqueFd agent = test::connect_to(env.address);
    test::send_text(agent.get(), request);
    // Only the tail matters; the rest is counted, not kept.
    std::string tail;
    std::uint64_t total = 0;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(agent.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      tail.append(buffer, static_cast<std::size_t>(n));
      // Keeps 64 bytes, more than the 7 of the ending looked for below, so a terminator split
      // between two reads is still found.
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    // The total includes the head and the chunk framing as well as the body, so it exceeds the cap
    // even for the body that just fits.
    EXPECT_GT(total, 88'080'384u);
    EXPECT_EQ(tail.ends_with("\r\n0\r\n\r\n"), length == 88'080'384u);
  }
}

TEST(UpstreamClassification, EveryFailureKind) {
  using egress_transport::Failure;
  struct Case {
    Failure failure;
    int os_error;
    std::string_view code;
    std::string_view stage;
    std::string_view cause;
    std::uint16_t status;
  };
  // os_error matters for kIo, where it picks the cause; EIO falls back to "io_failure". The answer
  // head timeout is the one kind that gives 504.
  const Case cases[] = {
      {Failure::kResolve, 0, "MODEL_EGRESS_CONNECT_FAILED", "resolve", "host_not_found", 502},
      {Failure::kConnect, 0, "MODEL_EGRESS_CONNECT_FAILED", "connect", "connection_failed", 502},
      {Failure::kTls, 0, "MODEL_EGRESS_CONNECT_FAILED", "tls_handshake", "tls_failed", 502},
      {Failure::kConnectTimeout, 0, "MODEL_EGRESS_CONNECT_FAILED", "connect", "connect_timeout",
       502},
      {Failure::kRequestHeadTimeout, 0, "MODEL_EGRESS_CONNECT_FAILED", "send_request_headers",
       "request_headers_timeout", 502},
      {Failure::kRequestBodyTimeout, 0, "MODEL_EGRESS_CONNECT_FAILED", "send_request_body",
       "request_body_timeout", 502},
      {Failure::kAnswerHeadTimeout, 0, "MODEL_EGRESS_RESPONSE_TIMEOUT", "await_response_headers",
       "response_headers_timeout", 504},
      {Failure::kAborted, 0, "MODEL_EGRESS_CONNECT_FAILED", "transport", "connection_aborted", 502},
      {Failure::kNothing, 0, "MODEL_EGRESS_CONNECT_FAILED", "transport", "unexpected_eof", 502},
      {Failure::kIo, ECONNREFUSED, "MODEL_EGRESS_CONNECT_FAILED", "transport", "connection_refused",
       502},
      {Failure::kIo, EPIPE, "MODEL_EGRESS_CONNECT_FAILED", "transport", "broken_pipe", 502},
      {Failure::kIo, EIO, "MODEL_EGRESS_CONNECT_FAILED", "transport", "io_failure", 502},
      {Failure::kInvalid, 0, "MODEL_EGRESS_RESPONSE_INVALID", "parse_response",
       "invalid_http_response", 502},
      {Failure::kOther, 0, "MODEL_EGRESS_CONNECT_FAILED", "transport", "transport_failed", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const EgressFailure failure =
        classify_upstream_error({.failure = c.failure, .os_error = c.os_error});
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.stage, c.stage);
    EXPECT_EQ(failure.cause, c.cause);
    EXPECT_EQ(failure.http_status, c.status);
    // An unreadable answer is charged to validation, since bytes did arrive; the other kinds count
    // as transport.
    EXPECT_EQ(failure.source,
              c.failure == Failure::kInvalid ? "runner_response_validation" : "runner_transport");
  }
}

TEST(AnswerChecks, ReceiptAndContentTypes) {
  const auto head = [](egress_transport::HeaderFields fields) {
    return egress_transport::AnswerHead{.status = 200, .headers = std::move(fields)};
  };
  const std::string source = "provider-endpoint-http-response";
  EXPECT_EQ(provider_response_receipt(head({{"X-DRAVON-PROVIDER-STATUS-SOURCE", source},
                                            {"x-dravon-provider-receipt-id", "abc.def_-1"}})),
            "abc.def_-1");
  // Too short at 7, too long at 129, and a 9-character value whose length would do but which
  // contains spaces.
  for (const std::string& receipt :
       {std::string(7, 'r'), std::string(129, 'r'), std::string("a b c d e")}) {
    EXPECT_EQ(provider_response_receipt(head({{"x-dravon-provider-status-source", source},
                                              {"x-dravon-provider-receipt-id", receipt}})),
              std::nullopt);
  }
  // The receipt is well formed here; it is the unknown source that makes it count for nothing.
  EXPECT_EQ(provider_response_receipt(head({{"x-dravon-provider-status-source", "other"},
                                            {"x-dravon-provider-receipt-id", "abcdefgh"}})),
            std::nullopt);
  EXPECT_EQ(diagnostic_response_content_type(head({})), std::nullopt);
  EXPECT_EQ(diagnostic_response_content_type(head({{"Content-Type", std::string(129, 'a')}})),
            "invalid_header_value");
  EXPECT_TRUE(valid_response_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(valid_response_content_type("text/event-stream"));
  EXPECT_FALSE(valid_response_content_type(""));
  EXPECT_FALSE(valid_response_content_type("text/html"));
  // 16 characters plus 113 spaces make 129, so the value is refused for its length although the
  // media type is an accepted one.
  EXPECT_FALSE(valid_response_content_type("application/json" + std::string(113, ' ')));
}

// The probe has to tell a silent peer from a closed one without blocking and without consuming
// data the agent has sent.
TEST(DisconnectProbe, SeesAClosedPeerAndNotAnIdleOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  EXPECT_FALSE(agent_gone(ours.get()));
  test::send_text(theirs.get(), "x");
  EXPECT_FALSE(agent_gone(ours.get()));
  theirs.reset();
  EXPECT_FALSE(agent_gone(ours.get())) << "an unread byte still waits";
  char byte;
  // Still returns the byte, which shows that the earlier probes left it in place. With it gone,
  // the end of the stream is next and the probe reports the peer as closed.
  ASSERT_EQ(::recv(ours.get(), &byte, 1, 0), 1);
  EXPECT_TRUE(agent_gone(ours.get()));
}

}  // namespace
}  // namespace dravon::egress_broker
