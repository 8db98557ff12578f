/*
 * Exercises the HTTP transport from outside: a test scripts the local server's answers, sends
 * requests through the transport, then checks both the returned result and what the server
 * recorded. Refusals are checked from the other side, by showing that the server saw no connection
 * at all. Queued answers are used up in order, so they must be enqueued before the call that needs
 * them. The bridge token is taken from the process environment when a transport is constructed, so
 * a test that wants one sets the variable first.
 */
#include "net/http_client_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/transport_prelude.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon::http_client_transport {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

class TransportTest : public ::testing::Test {
 protected:
  // libcurl takes proxy settings from the environment by default. Clearing them before each test
  // keeps a setting on the machine from diverting requests away from the local server.
  void SetUp() override { dravon::testing::clear_proxy_environment(); }

  // The defaults suit tests that care about neither cap nor timeout. The check is an EXPECT
  // because the ASSERT macros need a function that returns void.
  HttpClientTransport make(std::uint64_t cap = limits::kCommandLine.cap,
                           std::uint64_t timeout_seconds = 5) {
    auto transport = HttpClientTransport::with_timeout(server.base_url(), timeout_seconds, cap);
    EXPECT_TRUE(transport.has_value());
    return *transport;
  }

  // The last field is nullopt, which means no body at all. That is different from an empty string,
  // which is a body of length zero.
  static TransportRequest get(std::string path) {
    return {"GET", std::move(path), {}, std::nullopt};
  }

  // GoogleTest builds a new fixture for each test, so connection and request counts start at zero
  // in each one.
  HttpTestServer server;
};

TEST_F(TransportTest, ConstructionTrimsSlashesAndRefusesDeniedEndpoints) {
  // With the suffix "/" the input ends in a slash, yet base_url() must come back without it, so
  // that a path starting with "/" can be appended directly.
  for (const std::string suffix : {"", "/"}) {
    auto transport = HttpClientTransport::with_timeout(server.base_url() + suffix, 30, 100);
    ASSERT_TRUE(transport.has_value());
    EXPECT_EQ(transport->base_url(), server.base_url());
  }
  for (const char* endpoint : {"ftp://example.com", "https://user@example.com",
                               "http://127.0.0.2:80", "https://example.com/v1", ""}) {
    SCOPED_TRACE(endpoint);
    auto transport = HttpClientTransport::with_timeout(endpoint, 30, 100);
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error(), TransportFailure::EndpointDenied);
    EXPECT_EQ(code(transport.error()), "CLI_ENDPOINT_DENIED");
  }
  // The question is about the process, not about one transport, so a request sent earlier in the
  // same process would spoil this check.
  EXPECT_FALSE(libcurl_initialised()) << "constructing a transport must not initialise libcurl";
}

// The token is validated only when the endpoint is http on 127.0.0.1. There a bad token makes
// construction fail; for other endpoints it is ignored, even when malformed.
TEST_F(TransportTest, BridgeTokenOnlyForTheLoopbackBridgeAddress) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::optional<std::string> token;
    bool ok;
    bool has_token;
  };
  const std::string bridge = server.base_url();  // http://127.0.0.1:<port>
  // The lengths probe both edges of the accepted range, 32 to 128. The dot case has 31 letters
  // plus ".", so its length of 32 is fine and only the character can cause the refusal. The
  // allowed-characters case repeats 11 characters three times, 33 in all.
  const Case cases[] = {
      {"unset", bridge, std::nullopt, true, false},
      {"31 characters", bridge, std::string(31, 'a'), false, false},
      {"32 characters", bridge, std::string(32, 'a'), true, true},
      {"128 characters", bridge, std::string(128, 'Z'), true, true},
      {"129 characters", bridge, std::string(129, 'a'), false, false},
      {"a dot", bridge, std::string(31, 'a') + ".", false, false},
      {"all allowed characters", bridge, "abcXYZ019-_abcXYZ019-_abcXYZ019-_", true, true},
      {"localhost ignores a malformed token", "http://localhost:8080", "bad.token", true, false},
      {"ipv6 loopback ignores the token", "http://[::1]:8080", std::string(40, 'a'), true, false},
      {"https loopback ignores the token", "https://127.0.0.1:8443", "x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token) {
      ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", c.token->c_str(), 1);
    } else {
      ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
    }
    // The variable has to be in place before this call, because construction itself reports a
    // malformed token.
    auto transport = HttpClientTransport::with_timeout(c.endpoint, 30, 100);
    ASSERT_EQ(transport.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(transport->has_bridge_token(), c.has_token);
    } else {
      EXPECT_EQ(transport.error(), TransportFailure::DesktopBridgeTokenInvalid);
    }
  }
}

TEST_F(TransportTest, JsonCallSendsHeadersInOrderAndNothingUnasked) {
  // 40 characters, within the accepted length, so the token is sent and takes first place in the
  // header order checked below.
  const std::string token(40, 't');
  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", token.c_str(), 1);
  auto transport = make();
  ASSERT_TRUE(transport.has_bridge_token());
  server.enqueue(ScriptedResponse::json(201, R"({"id":"1"})"));
  TransportRequest request{"POST",
                           "/v1/comments?x=1",
                           {{"Authorization", "Bearer abc"}, {"X-Empty", ""}},
                           std::string(R"({"body":"hi"})")};
  auto response = transport.execute_with_timeout(request);
  ASSERT_TRUE(response.has_value()) << code(response.error());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"id":"1"})");

  const RecordedRequest recorded = server.requests().at(0);
  EXPECT_EQ(recorded.request_line, "POST /v1/comments?x=1 HTTP/1.1");
  EXPECT_EQ(recorded.body, R"({"body":"hi"})");
  // Bridge token, the caller's headers, Accept, contract version, then what the client adds.
  EXPECT_EQ(
      recorded.header_names(),
      (std::vector<std::string>{"X-Dravon-Desktop-Bridge-Token", "Authorization", "X-Empty",
                                "Accept", "X-Dravon-Contract-Version", "Host", "Content-Length"}));
  EXPECT_EQ(recorded.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(recorded.header("X-Dravon-Desktop-Bridge-Token"), token);
  // libcurl reads "Name:" with nothing after it as an order to drop that header, so a header with
  // an empty value reaches the server only if the transport handles it specially.
  EXPECT_EQ(recorded.header("X-Empty"), "");
  EXPECT_EQ(recorded.header("Accept"), "application/json");
  EXPECT_EQ(recorded.header("X-Dravon-Contract-Version"), "1");
  // The body {"body":"hi"} is 13 bytes long.
  EXPECT_EQ(recorded.header("Content-Length"), "13");
  // libcurl adds a form Content-Type to a POST on its own, which would mislabel a JSON body. The
  // type must come from the caller or be absent.
  EXPECT_FALSE(recorded.header("Content-Type").has_value());
  EXPECT_FALSE(recorded.header("Expect").has_value());
  EXPECT_FALSE(recorded.header("User-Agent").has_value());
}

TEST_F(TransportTest, CallerContentTypeAndBodylessMethods) {
  auto transport = make();
  // One answer for the PUT and one for the DELETE. A 204 carries no body, which the transport
  // reports as an empty string and not as a failure.
  server.enqueue(ScriptedResponse::no_content());
  server.enqueue(ScriptedResponse::no_content());
  auto put = transport.execute_with_timeout(
      {"PUT", "/v1/x", {{"Content-Type", "application/json"}}, std::string("{}")});
  ASSERT_TRUE(put.has_value()) << code(put.error());
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(put->body, "");
  auto del = transport.execute_with_timeout({"DELETE", "/", {}, std::nullopt});
  ASSERT_TRUE(del.has_value()) << code(del.error());
  const auto recorded = server.requests();
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[1].request_line, "DELETE / HTTP/1.1");
  // A request without a body must not announce one, not even with a length of zero.
  EXPECT_FALSE(recorded[1].header("Content-Length").has_value());
  EXPECT_EQ(recorded[1].body, "");
}

// Malformed requests are refused before a connection is opened, so hostile text in a path or
// header cannot reach the wire as extra lines.
TEST_F(TransportTest, RequestSideRefusalsSendNothing) {
  auto transport = make();
  struct Case {
    const char* name;
    TransportRequest request;
    TransportFailure expected;
  };
  // The two failure codes divide the cases: CR or LF in a value and a bad character in a name give
  // HeaderInvalid, while NUL, other control characters and an empty name give RequestInvalid. In
  // the last case the first header has an empty name and the second a bad one, and HeaderInvalid
  // still wins, so the result does not simply follow header order. The NUL value is built with an
  // explicit length of 10, or the string would end at the NUL.
  const Case cases[] = {
      {"empty path", get(""), TransportFailure::RequestInvalid},
      {"no leading slash", get("v1/x"), TransportFailure::RequestInvalid},
      {"two leading slashes", get("//evil.example/x"), TransportFailure::RequestInvalid},
      {"line feed in path", get("/v1/x\nHost: y"), TransportFailure::RequestInvalid},
      {"carriage return in path", get("/v1/x\r"), TransportFailure::RequestInvalid},
      {"empty method", {"", "/v1/x", {}, std::nullopt}, TransportFailure::RequestInvalid},
      {"method with space", {"GE T", "/v1/x", {}, std::nullopt}, TransportFailure::RequestInvalid},
      {"underscore in name",
       {"GET", "/", {{"X_Token", "a"}}, std::nullopt},
       TransportFailure::HeaderInvalid},
      {"carriage return in value",
       {"GET", "/", {{"X-A", "a\rb"}}, std::nullopt},
       TransportFailure::HeaderInvalid},
      {"line feed in value",
       {"GET", "/", {{"X-A", "a\nb"}}, std::nullopt},
       TransportFailure::HeaderInvalid},
      {"NUL in value",
       {"GET", "/", {{"Authorization", std::string("Bearer a\0b", 10)}}, std::nullopt},
       TransportFailure::RequestInvalid},
      {"other control character in value",
       {"GET", "/", {{"X-A", "a\x01"}}, std::nullopt},
       TransportFailure::RequestInvalid},
      {"empty name", {"GET", "/", {{"", "a"}}, std::nullopt}, TransportFailure::RequestInvalid},
      {"empty name then bad name",
       {"GET", "/", {{"", "a"}, {"A_B", "c"}}, std::nullopt},
       TransportFailure::HeaderInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = transport.execute_with_timeout(c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), c.expected) << code(response.error());
  }
  // Stronger than an empty request list: it also rules out a connection that was opened and then
  // abandoned.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HostHeaderTest, WrittenAsTheClientWouldButLast) {
  // The port is compared as a number, and dropped only when it is the scheme's default. So "+0080"
  // under http is 80 and disappears, "08080" becomes 8080, and 80 under https stays. Brackets and
  // the host's letter case are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"}, {"http://[::1]:9", "[::1]:9"},
      {"https://api.example", "api.example"},      {"https://api.example:443", "api.example"},
      {"http://h.example:+0080", "h.example"},     {"http://h.example:08080", "h.example:8080"},
      {"https://h.example:80", "h.example:80"},    {"http://LOCALHOST:1", "LOCALHOST:1"},
  };
  for (const auto& [base, expected] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(internal::host_header(base), expected);
  }
}

TEST_F(TransportTest, RequestLineIsThePathGivenOrNothingIsSent) {
  auto transport = make();
  // A fragment mark, a space, control characters and bytes from 0x7f up are refused rather than
  // escaped or cut off. The first path is given its length of 4 so that the NUL stays inside it.
  const std::string refused[] = {
      std::string("/a\0b", 4),
      "/a#b",
      "/a#",
      "/\xc3\xa4",
      "/a\x80",
      "/a b",
      "/a\tb",
      "/a\x01",
      "/a\x7f",
      "/a?q=x y",
  };
  for (const std::string& path : refused) {
    // PrintToString escapes the unprintable bytes, so a failure message stays readable.
    SCOPED_TRACE(::testing::PrintToString(path));
    auto response = transport.execute_with_timeout(get(path));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), TransportFailure::RequestInvalid) << code(response.error());
  }
  EXPECT_EQ(server.connection_count(), 0u);

  // These must arrive byte for byte. Dot segments are not collapsed, which libcurl would do by
  // default, and percent escapes are neither validated ("/%zz") nor changed in case ("/A%c3%A4").
  const std::string sent[] = {
      "/",           "/v1/a%20b", "/a/../b",    "/a/./b",   "/a?b=c&d=e%2F", "/a;b=c", "/~u/x",
      "/a{b}|c^d`e", "/a\\b",     "/a\"b<c>",   "/?",       "/a?b?c",        "/%zz",   "/a%00b",
      "/a/%2e%2e/b", "/a//b",     "/a?x=/../y", "/A%c3%A4",
  };
  for (const std::string& path : sent) {
    SCOPED_TRACE(path);
    server.enqueue(ScriptedResponse::json(200, "{}"));
    // The server keeps its records across the loop, so each path is judged by the growth of the
    // list.
    const std::size_t before = server.requests().size();
    auto response = transport.execute_with_timeout(get(path));
    ASSERT_TRUE(response.has_value()) << code(response.error());
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().target, path);
  }
}

TEST_F(TransportTest, ARequestWithABodyIsNeverSentTwice) {
  // The server reads the request on a reused keep-alive connection and closes it without an
  // answer: whether it acted on the request cannot be known, so sending it again could act
  // twice. A replay would be answered 201.
  std::atomic<int> seen{0};
  // Only "/v1/once" is counted. Its first arrival is dropped, and a second would succeed with 201,
  // so a hidden replay shows up as a response where a failure is expected.
  server.set_handler([&seen](const RecordedRequest& request) {
    if (request.target != "/v1/once") return ScriptedResponse::json(200, "{}");
    return seen++ == 0 ? ScriptedResponse::close_without_answer()
                       : ScriptedResponse::json(201, "{}");
  });
  auto transport = make();
  struct Case {
    const char* name;
    TransportRequest request;
  };
  // An empty string still counts as a body, and the DELETE shows that a changing method without a
  // body is not resent either.
  const Case cases[] = {
      {"POST with a body", {"POST", "/v1/once", {}, std::string(R"({"body":"hi"})")}},
      {"PUT with a body", {"PUT", "/v1/once", {}, std::string("{}")}},
      {"PATCH with an empty body", {"PATCH", "/v1/once", {}, std::string()}},
      {"DELETE without a body", {"DELETE", "/v1/once", {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = 0;
    const std::size_t before = server.requests().size();
    // Leaves an idle connection behind. libcurl resends on its own only when a reused connection
    // dies, so without this call the test would not reach the case it is about.
    ASSERT_TRUE(transport.execute_with_timeout(get("/v1/warm")).has_value());
    auto response = transport.execute_with_timeout(c.request);
    ASSERT_FALSE(response.has_value()) << "answered " << response->status;
    EXPECT_EQ(response.error(), TransportFailure::ConnectionClosed) << code(response.error());
    EXPECT_EQ(seen.load(), 1) << "the request reached the server twice";
    const auto recorded = server.requests();
    // Exactly two new requests: the warm-up and the single attempt. The connection check below
    // then proves that both used the same connection.
    ASSERT_EQ(recorded.size(), before + 2);
    EXPECT_EQ(recorded.back().method, c.request.method);
    EXPECT_EQ(recorded.back().connection, recorded[before].connection) << "not a reused connection";
    // The transport stays usable, on a fresh connection.
    ASSERT_TRUE(transport.execute_with_timeout(get("/v1/after")).has_value());
  }
}

TEST_F(TransportTest, ABodylessGetMayBeRetriedOnAFreshConnection) {
  auto transport = make();
  server.enqueue(ScriptedResponse::json(200, "{}"));
  // The second answer kills the reused connection, and the third is taken by the retry. Two calls
  // therefore leave three recorded requests.
  server.enqueue(ScriptedResponse::close_without_answer());
  server.enqueue(ScriptedResponse::json(200, R"({"second":true})"));
  ASSERT_TRUE(transport.execute_with_timeout(get("/v1/warm")).has_value());
  auto response = transport.execute_with_timeout(get("/v1/x"));
  ASSERT_TRUE(response.has_value()) << code(response.error());
  EXPECT_EQ(response->body, R"({"second":true})");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(TransportTest, ErrorStatusesAndRedirectsAreResponses) {
  auto transport = make();
  server.enqueue(ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})"));
  // If the redirect were followed, the second call would use up the 503 meant for the third.
  server.enqueue(ScriptedResponse::redirect(302, "/v1/elsewhere"));
  server.enqueue(ScriptedResponse::text(503, "<html><body>down</body></html>", "text/html"));
  auto not_found = transport.execute_with_timeout(get("/v1/profile"));
  ASSERT_TRUE(not_found.has_value());
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->body, R"({"code":"NOT_FOUND"})");
  auto redirect = transport.execute_with_timeout(get("/v1/profile"));
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);
  auto html = transport.execute_with_timeout(get("/v1/profile"));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->status, 503);
  EXPECT_EQ(html->body, "<html><body>down</body></html>");
  ASSERT_EQ(server.requests().size(), 3u) << "the redirect must not be followed";
}

TEST_F(TransportTest, ResponseCapAndEncoding) {
  constexpr std::uint64_t kCap = 1000;
  // One transport serves all cases, so it also has to remain usable after a response was refused.
  auto transport = make(kCap);
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<TransportFailure> expected;
  };
  // The cap is inclusive: 1000 bytes pass, 1001 do not. Chunked and close-delimited bodies come
  // without a Content-Length, so the limit has to hold for the bytes received and not just for an
  // announced size. It applies to error statuses too.
  const Case cases[] = {
      {"exactly the cap", ScriptedResponse::filled(200, kCap), std::nullopt},
      {"cap plus one", ScriptedResponse::filled(200, kCap + 1), TransportFailure::ResponseTooLarge},
      {"chunked exactly the cap",
       ScriptedResponse::filled(200, kCap, ScriptedResponse::Framing::Chunked), std::nullopt},
      {"chunked cap plus one",
       ScriptedResponse::filled(200, kCap + 1, ScriptedResponse::Framing::Chunked),
       TransportFailure::ResponseTooLarge},
      {"close-delimited cap plus one",
       ScriptedResponse::filled(200, kCap + 1, ScriptedResponse::Framing::UntilClose),
       TransportFailure::ResponseTooLarge},
      {"error status over the cap", ScriptedResponse::filled(500, kCap + 1),
       TransportFailure::ResponseTooLarge},
      {"invalid UTF-8", ScriptedResponse::text(200, "ok\xff"), TransportFailure::ResponseInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto response = transport.execute_with_timeout(get("/v1/x"));
    if (c.expected) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error(), *c.expected) << code(response.error());
    } else {
      ASSERT_TRUE(response.has_value()) << code(response.error());
      EXPECT_EQ(response->body.size(), kCap);
    }
  }
}

TEST_F(TransportTest, SequentialCallsReuseOneConnection) {
  auto transport = make();
  // Calls 0, 2 and 4 go through the original and calls 1 and 3 through the copy. One connection
  // for all five shows that copies share their idle connections.
  const HttpClientTransport copy = transport;
  for (int i = 0; i < 5; ++i) {
    server.enqueue(ScriptedResponse::json(200, "{}"));
    auto response = (i % 2 == 0 ? transport : copy).execute_with_timeout(get("/v1/x"));
    ASSERT_TRUE(response.has_value()) << code(response.error());
  }
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(TransportTest, CopiesServeSeveralThreadsAtOnce) {
  // The answer echoes the path, so a response handed to the wrong thread would not match and would
  // not be counted.
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedResponse::json(200, "{\"path\":\"" + request.target + "\"}");
  });
  const auto transport = make();
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  // Each thread writes only its own element, so no lock is needed.
  std::vector<int> successes(kThreads, 0);
  {
    // The inner scope ends the jthreads, which join on destruction, before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([copy = transport, t, &successes] {
        for (int i = 0; i < kCalls; ++i) {
          const std::string path = "/v1/t" + std::to_string(t) + "/" + std::to_string(i);
          auto response = copy.execute_with_timeout(get(path));
          if (response && response->body == "{\"path\":\"" + path + "\"}") ++successes[t];
        }
      });
    }
  }
  EXPECT_EQ(successes, std::vector<int>(kThreads, kCalls));
  // Idle connections are reused: never more connections than callers at once.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace dravon::http_client_transport
