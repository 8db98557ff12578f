#include "egress_broker/relay.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/json.hpp"
#include "broker_test_support.hpp"
#include "egress_broker/broker.hpp"
#include "lease/knowledge.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_checks.hpp"
#include "testing/proxy_stub.hpp"

namespace dravon::egress_broker {
namespace {

using namespace std::chrono_literals;
using dravon::testing::HttpTestServer;
using dravon::testing::ScriptedResponse;
using test::CapturedLog;

const std::string kUuid(test::kWorkItemId);
// Sixty-four lower-case hex digits, used as the token in both the download and the upload targets.
const std::string kHex(64, 'a');
// The credential the platform must see. The agent sends the broker's own api_key instead, so
// finding this value upstream shows that the broker put it in place of the agent's.
const std::string kTaskBearer = "Bearer dvtt_" + std::string(64, 'e');

// A broker whose platform is a loopback test server.
class RelayTest : public ::testing::Test {
 protected:
  // One test sets the bridge token in the process environment, which outlives its fixture, so it
  // is cleared here before a broker starts.
  void SetUp() override {
    ::unsetenv("DRAVON_DESKTOP_BRIDGE_TOKEN");
    // Drops lines left by an earlier test, which would otherwise upset the exact record counts
    // below.
    CapturedLog::instance().take();
  }

  void start(egress_transport::Limits limits = {}) {
    auto started = ModelEgressBroker::start_with_limits_for_tests(
        test::valid_authorization(upstream_.base_url()), limits);
    // A fatal assertion leaves just this helper, not the calling test; broker_ then stays empty.
    ASSERT_TRUE(started.has_value());
    broker_.emplace(std::move(*started));
    const auto& env = broker_->environment();
    const std::size_t path = env.base_url.find('/', 7);
    host_ = env.base_url.substr(7, path - 7);
    model_path_ = env.base_url.substr(path) + "/chat/completions";
  }

  std::string ws() const { return test::workspace_path(); }

  // Builds the request text by hand so that a test controls each header line. Host and the bearer
  // come first, then the caller's headers, then Content-Length, which is left out for an empty
  // body. Capability targets pass bearer = false, because there the token in the target is what
  // admits the call.
  std::string request(const std::string& method, const std::string& target,
                      std::vector<std::string> headers = {}, const std::string& body = {},
                      bool bearer = true) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (bearer) text += "Authorization: Bearer " + broker_->environment().api_key + "\r\n";
    if (!body.empty()) headers.push_back("Content-Length: " + std::to_string(body.size()));
    for (const auto& line : headers) text += line + "\r\n";
    return text + "\r\n" + body;
  }
  std::string post_json(const std::string& target, const std::string& body,
                        std::vector<std::string> headers = {}) const {
    headers.insert(headers.begin(), "Content-Type: application/json");
    return request("POST", target, std::move(headers), body);
  }
  std::string send(const std::string& text) const {
    return test::round_trip(broker_->environment().address, text);
  }

  // The full text the agent should get for a relayed answer, with the body as a single chunk.
  // "PNGDATA" becomes "7\r\nPNGDATA\r\n0\r\n\r\n". Since the comparison is exact, it also fixes
  // the header order and shows that no other upstream header slips through.
  static std::string relayed(std::uint16_t status, std::string_view reason,
                             std::string_view content_type, std::string_view body,
                             std::string_view extra_head = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: " + std::string(content_type) + "\r\n" +
                      std::string(extra_head) +
                      "Transfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: "
                      "no-store\r\n\r\n";
    // An empty body must not be written as a chunk: a size of 0 is the terminator, and it would
    // then appear twice.
    if (!body.empty()) {
      char size[16];
      std::snprintf(size, sizeof size, "%zX", body.size());
      out += std::string(size) + "\r\n" + std::string(body) + "\r\n";
    }
    return out + "0\r\n\r\n";
  }

  // Reading takes the lines out of the log, so each call returns what was logged since the
  // previous one. Lines that are not JSON, such as the key=value line for a broken stream, are
  // dropped here; an empty result therefore speaks of records alone.
  static std::vector<json::Json> records() {
    std::vector<json::Json> out;
    for (const auto& line : CapturedLog::instance().take()) {
      if (auto value = json::parse(line)) out.push_back(*value);
    }
    return out;
  }

  // Declared before broker_, so it is destroyed after it and the broker never outlives the server
  // it calls.
  HttpTestServer upstream_;
  std::optional<ModelEgressBroker> broker_;
  std::string host_;
  std::string model_path_;
};

// Sends one agent request per route and checks the call that reaches the platform: the path, the
// exact list of headers in order, and the body. The answer is the same for each, so differences
// come from the request side.
TEST_F(RelayTest, EachRouteSendsItsOwnCall) {
  start();
  const std::string word =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    const char* name;
    std::string agent;
    std::string request_line;
    std::vector<std::string> headers;  // after Host and Content-Length
    std::string body;
  };
  const std::string json_ct = "Content-Type";
  // The expected bodies show which routes rewrite JSON. The model call loses the space after its
  // comma, and comment and delegation come out with their members sorted by name, while scheduling
  // and message keep the agent's order and document pages passes even "not json" through. The
  // expected headers show that the agent's User-Agent is dropped and that some routes supply an
  // Accept the agent did not send.
  const Case cases[] = {
      {"model",
       post_json(model_path_, R"({"model":"glm-4.6", "n":1})",
                 {"Accept: text/event-stream", "traceparent: " + parent, "tracestate: a=b",
                  "User-Agent: agent"}),
       "POST " + ws() + "/model-providers/gateway/GLM/chat/completions HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: text/event-stream", "traceparent: " + parent, "tracestate: a=b"},
       R"({"model":"glm-4.6","n":1})"},
      {"visual content",
       post_json(ws() + "/model-providers/visual-generation/content",
                 R"({"jobId":")" + kUuid + "\"}"),
       "POST " + ws() + "/model-providers/visual-generation/content HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: application/octet-stream"},
       R"({"jobId":")" + kUuid + "\"}"},
      {"upload content",
       request("PUT", "/v1/files/uploads/" + kUuid + "/content?token=" + kHex,
               {"Content-Type: image/png"}, "png", false),
       "",
       {},
       ""},  // filled below: needs an issued capability
      {"office",
       request("POST", ws() + "/files/office-conversions:convert",
               {"Content-Type: application/msword", "Accept: " + word}, "doc"),
       "POST " + ws() + "/files/office-conversions:convert HTTP/1.1",
       {"Content-Type: application/msword", "Authorization: " + kTaskBearer, "Accept: " + word},
       "doc"},
      {"document pages",
       post_json(ws() + "/files/document-pages:render", "not json"),
       "POST " + ws() + "/files/document-pages:render HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: application/json"},
       "not json"},
      {"knowledge",
       post_json(ws() + "/knowledge-center/query/read?workerId=" + kUuid, "{}"),
       "POST " + ws() + "/knowledge-center/query/read?workerId=" + kUuid + " HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: application/json"},
       "{}"},
      {"scheduling",
       post_json(ws() + "/task-scheduling",
                 R"({"tool":"dravon_list_reminders","preflight":true,"input":"{}"})"),
       "POST " + ws() + "/task-scheduling HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: application/json"},
       R"({"tool":"dravon_list_reminders","preflight":true,"input":"{}"})"},
      {"message",
       post_json(ws() + "/group-chats/digital-employee-messages",
                 R"({"employeeId":")" + kUuid + R"(","recipientKind":"MEMBER","timing":"NOW"})"),
       "POST " + ws() + "/group-chats/digital-employee-messages HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer,
        "Accept: application/json"},
       R"({"employeeId":")" + kUuid + R"(","recipientKind":"MEMBER","timing":"NOW"})"},
      {"comment",
       post_json("/v1/work-items/" + kUuid + "/comments",
                 R"({"mentions":[{"type":"AGENT","targetId":")" + kUuid +
                     R"("}],"blocks":[{"kind":"PARAGRAPH","text":"mention://agent/)" + kUuid +
                     R"("}]})"),
       "POST /v1/work-items/" + kUuid + "/comments HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer},
       R"({"blocks":[{"kind":"PARAGRAPH","text":"mention://agent/)" + kUuid +
           R"("}],"mentions":[{"targetId":")" + kUuid + R"(","type":"AGENT"}]})"},
      {"delegation",
       post_json(
           ws() + "/work-items/" + kUuid + "/delegations:delegate-to-direct-report",
           R"({"idempotencyKey":"key-0001","goal":"g","outputContract":"o","delegateWorkerId":")" +
               kUuid + "\"}",
           {"Accept: */*"}),
       "POST " + ws() + "/work-items/" + kUuid + "/delegations:delegate-to-direct-report HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer, "Accept: */*"},
       R"({"delegateWorkerId":")" + kUuid +
           R"(","goal":"g","idempotencyKey":"key-0001","outputContract":"o"})"},
      {"commit",
       post_json(ws() + "/files/uploads/" + kUuid + ":commit", R"({ "sha256" : "x" })"),
       "POST " + ws() + "/files/uploads/" + kUuid + ":commit HTTP/1.1",
       {"Content-Type: application/json", "Authorization: " + kTaskBearer},
       R"({"sha256":"x"})"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    if (c.request_line.empty()) continue;
    SCOPED_TRACE(c.name);
    upstream_.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
    EXPECT_EQ(send(c.agent), relayed(200, "OK", "application/json", R"({"ok":true})"));
    // The server counts requests over the whole test, so the number waited for grows with each
    // call. Without this wait, back() could be read on an empty list.
    ASSERT_TRUE(upstream_.wait_for_requests(++seen));
    const auto recorded = upstream_.requests().back();
    EXPECT_EQ(recorded.request_line, c.request_line);
    std::vector<std::string> headers;
    // Host depends on the port and Content-Length on the body, so both are taken out of the
    // ordered comparison and checked by themselves below.
    for (const auto& [name, value] : recorded.headers) {
      if (name != "Host" && name != "Content-Length") headers.push_back(name + ": " + value);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(recorded.header("Host"), upstream_.base_url().substr(7));
    EXPECT_EQ(recorded.body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(recorded.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // Successful relays leave no record.
  EXPECT_TRUE(records().empty());
}

// A capability starts life in a platform answer: the broker reads contentUri or uploadUri from it
// and from then on admits that exact target without a bearer, one time. The order of the requests
// therefore matters, as each capability has to be issued before it is used.
TEST_F(RelayTest, CapabilitiesComeFromTheAnswersAndServeOnce) {
  start();
  const std::string download = "/v1/files/downloads/" + kHex;
  // The agent receives this metadata unchanged, though the broker has read the download target out
  // of it.
  const std::string metadata = R"({"contentUri":")" + download + R"(","name":"a.png"})";
  upstream_.enqueue(ScriptedResponse::json(200, metadata));
  EXPECT_EQ(send(request("GET", ws() + "/files/" + kUuid + "/content", {"Accept: */*"})),
            relayed(200, "OK", "application/json", metadata));
  ScriptedResponse png = ScriptedResponse::text(200, "PNGDATA", "image/png");
  upstream_.enqueue(png);
  EXPECT_EQ(send(request("GET", download, {}, {}, false)),
            relayed(200, "OK", "image/png", "PNGDATA"));
  const auto calls = upstream_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request_line, "GET " + ws() + "/files/" + kUuid + "/content HTTP/1.1");
  EXPECT_EQ(calls[0].header("Authorization"), kTaskBearer);
  EXPECT_EQ(calls[1].request_line, "GET " + download + " HTTP/1.1");
  // The download is carried by the token in its path, so neither the agent's key nor the task
  // credential goes along.
  EXPECT_EQ(calls[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(calls[1].header("Accept"), std::nullopt) << "no Accept of libcurl's own";
  // The same target again: the first download spent the capability, so the broker answers 403
  // itself. No upstream answer is queued for this request.
  EXPECT_EQ(send(request("GET", download, {}, {}, false)),
            stable_error_response(403, kBrokerRejected));

  const std::string upload = "/v1/files/uploads/" + kUuid + "/content?token=" + kHex;
  upstream_.enqueue(ScriptedResponse::json(200, R"({"uploadUri":")" + upload + "\"}"));
  // The reply is ignored because this request serves to have the upload target issued; the PUT
  // below shows that it worked.
  send(post_json(ws() + "/files/chat-uploads:authorize", R"({"fileName":"a"})"));
  upstream_.enqueue(ScriptedResponse::json(201, "{}"));
  EXPECT_EQ(send(request("PUT", upload, {"Content-Type: image/png"}, "png", false)),
            relayed(201, "Created", "application/json", "{}"));
  const auto put = upstream_.requests().back();
  EXPECT_EQ(put.request_line, "PUT " + upload + " HTTP/1.1");
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  EXPECT_EQ(put.header("Authorization"), std::nullopt);
  EXPECT_EQ(put.body, "png");
  // Throws away whatever has been logged so far, so that the count of one below covers the refused
  // answer alone.
  records();

  // A token of 64 upper-case B's, where the accepted one was lower-case. The platform's 200 is
  // turned into a 502 before the agent sees any of it, and the record keeps the 200 as
  // upstreamHttpStatus.
  upstream_.enqueue(ScriptedResponse::json(
      200, R"({"contentUri":"/v1/files/downloads/)" + std::string(64, 'B') + "\"}"));
  EXPECT_EQ(send(request("GET", ws() + "/files/" + kUuid + "/content")),
            stable_error_response(502, "MODEL_EGRESS_RESPONSE_INVALID"));
  const auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["cause"], "invalid_attachment_response");
  EXPECT_EQ(logged[0]["upstreamHttpStatus"], 200);
  // This gets 401, not the 403 of the spent token above: the target does not have the form of a
  // capability, so the missing bearer is what counts.
  EXPECT_EQ(send(request("GET", "/v1/files/downloads/" + std::string(64, 'B'), {}, {}, false)),
            stable_error_response(401, kBrokerRejected))
      << "the refused answer issued nothing (and its token is no capability target)";
}

// Checks how status, content type and headers of an answer decide between relaying it and
// replacing it with a stable error. The same answer can fare differently by route, hence the three
// requests prepared here.
TEST_F(RelayTest, AnswersAreJudgedBeforeTheAgentGetsAByte) {
  start();
  const std::string model = post_json(model_path_, R"({"model":"glm-4.6"})");
  const std::string pages = post_json(ws() + "/files/document-pages:render", "{}");
  const std::string visual =
      post_json(ws() + "/model-providers/visual-generation/read", R"({"jobId":")" + kUuid + "\"}");
  // Takes the answer by value and appends to its headers, so the Content-Type set by the factory
  // stays in place.
  const auto with_headers = [](ScriptedResponse r, testing::HeaderFields extra) {
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string agent;
    std::string expected;
    std::vector<std::string> causes;  // records in order
  };
  // A 502 is replaced on the model route but relayed on document pages. A 404 is relayed under the
  // fixed reason "Upstream Response". HTML with a 500 logs two causes, first the status and then
  // the type. A Retry-After of 128 characters is passed on and one of 129 is left out, while the
  // rest of the answer still goes through.
  const Case cases[] = {
      {"502",
       ScriptedResponse::json(502, "{}"),
       model,
       stable_error_response(502, "MODEL_UPSTREAM_BAD_GATEWAY"),
       {"http_502"}},
      {"502 on document pages",
       ScriptedResponse::json(502, "{}"),
       pages,
       relayed(502, "Bad Gateway", "application/json", "{}"),
       {"http_error"}},
      {"404",
       ScriptedResponse::json(404, R"({"e":1})"),
       model,
       relayed(404, "Upstream Response", "application/json", R"({"e":1})"),
       {"http_error"}},
      {"500 as HTML",
       ScriptedResponse::text(500, "<p>", "text/html"),
       model,
       stable_error_response(502, "MODEL_EGRESS_RESPONSE_INVALID"),
       {"http_error", "invalid_content_type"}},
      {"302",
       ScriptedResponse::redirect(302, "https://elsewhere.example/x"),
       model,
       stable_error_response(502, "MODEL_EGRESS_RESPONSE_INVALID"),
       {"redirect_response"}},
      {"no content type",
       [] {
         // With the headers cleared the answer carries no Content-Type at all; the broker then
         // names application/json to the agent and logs nothing.
         ScriptedResponse r = ScriptedResponse::json(200, "{}");
         r.headers.clear();
         return r;
       }(),
       model,
       relayed(200, "OK", "application/json", "{}"),
       {}},
      {"png on the model route",
       ScriptedResponse::text(200, "x", "image/png"),
       model,
       stable_error_response(502, "MODEL_EGRESS_RESPONSE_INVALID"),
       {"invalid_content_type"}},
      {"png on visual generation",
       ScriptedResponse::text(200, "x", "image/png"),
       visual,
       relayed(200, "OK", "image/png", "x"),
       {}},
      {"text/plain on document pages",
       ScriptedResponse::text(200, "t", "Text/Plain; charset=utf-8"),
       pages,
       relayed(200, "OK", "Text/Plain; charset=utf-8", "t"),
       {}},
      {"control byte in the type",
       ScriptedResponse::text(200, "x", "application/json\x01"),
       model,
       stable_error_response(502, "MODEL_EGRESS_RESPONSE_INVALID"),
       {"invalid_content_type"}},
      {"Retry-After of 128 and hidden headers",
       with_headers(ScriptedResponse::json(429, "{}"), {{"Retry-After", std::string(128, '7')},
                                                        {"Set-Cookie", "s=1"},
                                                        {"Location", "/x"},
                                                        {"X-Dravon-Internal", "1"}}),
       model,
       relayed(429, "Too Many Requests", "application/json", "{}",
               "Retry-After: " + std::string(128, '7') + "\r\n"),
       {"http_error"}},
      {"Retry-After of 129",
       with_headers(ScriptedResponse::json(503, "{}"), {{"Retry-After", std::string(129, '7')}}),
       model,
       relayed(503, "Service Unavailable", "application/json", "{}"),
       {"http_error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.enqueue(c.answer);
    EXPECT_EQ(send(c.agent), c.expected);
    std::vector<std::string> causes;
    // The records of this case alone, since the previous round has already taken its own. Their
    // order is compared too.
    for (const auto& record : records()) causes.push_back(record["cause"]);
    EXPECT_EQ(causes, c.causes);
  }
}

// Follows a provider's failure into the log record. The two header names are written in different
// cases to show that they are matched regardless of case, and the hyphens in the source value come
// out as underscores in the record.
TEST_F(RelayTest, FailureRecordsCarryReceiptAndStatuses) {
  start();
  ScriptedResponse answer = ScriptedResponse::json(502, "{}");
  answer.headers.push_back({"X-Dravon-Provider-Status-Source", "provider-endpoint-http-response"});
  answer.headers.push_back({"x-dravon-provider-receipt-id", "rcpt-0001"});
  upstream_.enqueue(answer);
  send(post_json(model_path_, R"({"model":"glm-4.6"})"));
  const auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["code"], "MODEL_UPSTREAM_BAD_GATEWAY");
  EXPECT_EQ(logged[0]["source"], "provider_endpoint_http_response");
  EXPECT_EQ(logged[0]["providerReceiptId"], "rcpt-0001");
  // The status the platform sent, not the one given to the agent; in this test both happen to be
  // 502.
  EXPECT_EQ(logged[0]["upstreamHttpStatus"], 502);
  EXPECT_EQ(logged[0]["responseContentType"], "application/json");
  EXPECT_EQ(logged[0]["requestKind"], "model_chat_completion");
  EXPECT_EQ(upstream_.requests().back().body, R"({"model":"glm-4.6"})");
}

// A stream of exactly kRelayCap bytes ends normally. With one byte more the status line has long
// been sent, so the broker can no longer answer with an error; leaving out the final zero chunk is
// how the agent learns that the body is incomplete.
TEST_F(RelayTest, StreamCapsEndWithOrWithoutTheTerminator) {
  start();
  const std::string model = post_json(model_path_, R"({"model":"glm-4.6"})");
  for (const std::uint64_t length : {kRelayCap, kRelayCap + 1}) {
    SCOPED_TRACE(length);
    ScriptedResponse big = ScriptedResponse::filled(200, length);
    // Replaces the whole header list, so the answer is typed as an event stream.
    big.headers = {{"Content-Type", "text/event-stream"}};
    upstream_.enqueue(big);
    const std::string answer = send(model);
    EXPECT_EQ(answer.ends_with("\r\n0\r\n\r\n"), length == kRelayCap);
    // 2000 in hex is 8,192 bytes, so this looks for a chunk of that size in the relayed stream.
    EXPECT_TRUE(answer.find("\r\n2000\r\n") != std::string::npos) << "upper-case hex sizes";
  }
  EXPECT_TRUE(records().empty()) << "a cap overrun is not logged";
}

// An approval is tied to the SHA-256 of the request member's text and is used up by the first call
// that matches. The bridge token is separate from it and goes along with all three calls.
TEST_F(RelayTest, ApprovedE10DigestGoesUpOnce) {
  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", std::string(40, 'b').c_str(), 1);
  start();
  const std::string call = R"({"name":"e10_api_request","request":"X"})";
  // The second "request" holds the approved text. A parser that simply kept the last member would
  // see "X" and find a match, so this body shows that the repetition itself rules the approval
  // out.
  const std::string repeated = R"({"name":"e10_api_request","request":"Y","request":"X"})";
  const std::string target = ws() + "/files/task-e10:invoke";
  const std::string digest = knowledge::sha256_hex("X");
  ASSERT_TRUE(broker_->allow_e10_write(digest).has_value());
  // The order carries the test: the repeated form goes first and must leave the approval
  // untouched, the first plain call spends it, and the identical second call finds nothing left.
  for (const std::string& body : {repeated, call, call}) {
    upstream_.enqueue(ScriptedResponse::json(200, "{}"));
    send(post_json(target, body));
  }
  const auto calls = upstream_.requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].header("X-Dravon-E10-Approved-Digest"), std::nullopt)
      << "a repeated member neither gets nor spends the approval";
  EXPECT_EQ(calls[1].header("X-Dravon-E10-Approved-Digest"), digest);
  // Names in the order they were received, which a lookup by name could not show.
  const auto names = calls[1].header_names();
  const auto type = std::find(names.begin(), names.end(), "Content-Type");
  ASSERT_NE(type, names.end());
  EXPECT_EQ(*(type + 1), "X-Dravon-E10-Approved-Digest") << "right after Content-Type";
  EXPECT_EQ(calls[2].header("X-Dravon-E10-Approved-Digest"), std::nullopt);
  for (const auto& c : calls) {
    EXPECT_EQ(c.header("X-Dravon-Desktop-Bridge-Token"), std::string(40, 'b'));
  }
}

// Covers failures that happen before an answer head exists, where the broker is still free to
// choose the status. The head limit is cut to 300 ms so that the server that never answers is
// given up on quickly.
TEST_F(RelayTest, FailuresBeforeTheHeadAreClassified) {
  egress_transport::Limits limits;
  limits.answer_head = 300ms;
  start(limits);
  const std::string model = post_json(model_path_, R"({"model":"glm-4.6"})");
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::uint16_t status;
    std::string_view stage;
    std::string_view cause;
  };
  // Running out of time gives 504; a connection that closes, resets or sends an unreadable status
  // line gives 502. The stage tells transport trouble, a parsing failure and a timeout apart.
  const Case cases[] = {
      {"closed before the head", ScriptedResponse::close_without_answer(), 502, "transport",
       "unexpected_eof"},
      {"reset before the head", ScriptedResponse::reset(), 502, "transport", "connection_reset"},
      {"garbage status line", ScriptedResponse::raw_bytes("garbage\r\n\r\n"), 502, "parse_response",
       "invalid_http_response"},
      {"no answer", ScriptedResponse::never_answer(), 504, "await_response_headers",
       "response_headers_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.enqueue(c.answer);
    const std::string answer = send(model);
    EXPECT_EQ(test::status_of(answer), c.status);
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["stage"], c.stage);
    EXPECT_EQ(logged[0]["cause"], c.cause);
    // httpStatus is what the agent received. It matches the status line checked above.
    EXPECT_EQ(logged[0]["httpStatus"], c.status);
  }
}

// Proxy variables in the environment must not redirect the platform call. They all point at a stub
// that records what it is asked, so an empty list there together with a relayed answer shows that
// the broker connected directly.
TEST_F(RelayTest, ClosedPortAndProxiesInTheEnvironment) {
  const auto proxy = testing::ConnectProxyStub::refusing();
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.url().c_str(), 1);
  }
  start();
  upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(send(post_json(model_path_, R"({"model":"glm-4.6"})")),
            relayed(200, "OK", "application/json", "{}"));
  EXPECT_TRUE(proxy.request_lines().empty());
  // Stopping the server leaves its port closed, so the next request fails while connecting, before
  // anything is sent.
  upstream_.stop();
  EXPECT_EQ(test::status_of(send(post_json(model_path_, R"({"model":"glm-4.6"})"))), 502);
  const auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["stage"], "connect");
  EXPECT_EQ(logged[0]["cause"], "connection_failed");
}

// The agent hangs up while the broker is waiting for an answer that will not come. The default
// limits are in force, so the record has to come from noticing the closed connection.
TEST_F(RelayTest, AgentLeavingEndsTheWaitWithinAPoll) {
  start();
  upstream_.enqueue(ScriptedResponse::never_answer());
  {
    // The socket lives only in this block, and its end closes it. Waiting for the request to
    // arrive upstream first makes sure that the hang-up falls into the wait for the answer and not
    // into the reading of the agent's request.
    UniqueFd agent = test::connect_to(broker_->environment().address);
    test::send_text(agent.get(), post_json(model_path_, R"({"model":"glm-4.6"})"));
    ASSERT_TRUE(upstream_.wait_for_requests(1));
  }
  std::vector<json::Json> logged;
  // The record is written by the broker in its own time after the hang-up, so the log is polled.
  // Each poll empties the log, which is why the records are gathered in a vector outside the
  // lambda.
  ASSERT_TRUE(dravon::testing::eventually([&] {
    for (auto& r : records()) logged.push_back(r);
    return !logged.empty();
  }));
  EXPECT_EQ(logged[0]["cause"], "connection_aborted");
  // The code speaks of connecting although the connection stood; an abort shares this code with
  // most transport failures, and the cause is what tells them apart.
  EXPECT_EQ(logged[0]["code"], "MODEL_EGRESS_CONNECT_FAILED");
}

}  // namespace
}  // namespace dravon::egress_broker
