/*
 * Runs the control-plane client against a local HTTP server and checks both sides of each
 * exchange: the request that reached the server and the result the caller gets back. Answers come
 * either from a queue, used up one per request, or from a handler that looks at the request.
 * Requests are recorded in order of arrival, so the tests match them to their expectations by
 * index and depend on the order of the calls above. Results are turned into short strings by the
 * describe helpers, which lets one comparison cover status, code and message. Tests that need
 * special caps or time-outs build their own three transports.
 */
#include "control_plane/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "control_plane/test_support.hpp"

namespace dravon::control_plane::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A granted lease in its JSON form. The transport test inserts a padding member at index 1, so the
// text has to start with the opening brace and go straight on with the first member.
constexpr std::string_view kClaimAnswer =
    R"({"attemptId":"a-1","fencingToken":7,"signedManifest":"manifest","provider":"CLAUDE_CODE"})";

// One request as it should appear on the wire. Bodies are compared as text and not as parsed JSON,
// so the expected strings must have their keys in alphabetical order and no spaces between tokens.
struct Expected {
  std::string method;
  std::string target;
  std::string body;  // empty: no body, no Content-Type
};

void expect_request(const RecordedRequest& request, const Expected& expected) {
  // Names the route in each failure below; the callers loop over tables, where a bare mismatch
  // would not tell which entry it belongs to.
  SCOPED_TRACE(expected.method + " " + expected.target);
  EXPECT_EQ(request.method, expected.method);
  EXPECT_EQ(request.target, expected.target);
  EXPECT_EQ(request.body, expected.body);
  // The headers are compared as an ordered list, so a changed order fails just like a missing
  // header. Content-Type sits between the secret and Accept, and is left out for requests without
  // a body such as DELETE and GET.
  Headers headers = {{"X-Dravon-Runner-Secret", std::string(kSecret)}};
  if (!expected.body.empty()) headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("X-Dravon-Contract-Version", "1");
  EXPECT_EQ(our_headers(request), headers);
}

TEST(ControlPlaneClient, WholeLeaseLife) {
  FakeControlPlane cp;
  HttpTestServer& server = cp.server;
  // The queue must line up with the calls further down: 15 answers for 15 requests. One call can
  // use several of them, so adding or removing a retry shifts the answer for every later call.
  server.enqueue(ScriptedResponse::json(200, std::string(kClaimAnswer)));        // claim
  // One start call uses this answer and the next two: a 503 is tried again whether its body is
  // JSON with a code or plain text, and the third try succeeds.
  server.enqueue(ScriptedResponse::json(503, R"({"code":"UNAVAILABLE"})"));      // start
  server.enqueue(ScriptedResponse::text(503, "busy"));                           // start
  server.enqueue(ScriptedResponse::json(200, "{}"));                             // start
  server.enqueue(ScriptedResponse::json(200, "{}"));                             // STARTED
  // A missing keep-alive route shows as 404 here and as 405 below; after either, the client renews
  // with a PUT on the lease itself.
  server.enqueue(ScriptedResponse::json(404, "{}"));                             // keep-alive
  server.enqueue(ScriptedResponse::json(200, "{}"));                             //   PUT
  server.enqueue(ScriptedResponse::json(405, ""));                               // keep-alive
  server.enqueue(ScriptedResponse::json(200, "{}"));                             //   PUT
  server.enqueue(ScriptedResponse::json(200, "{}"));                             // messages
  server.enqueue(ScriptedResponse::json(200, R"({"pricingStatus":"PRICED"})"));  // usage
  server.enqueue(ScriptedResponse::json(200, R"({"pricingStatus":"UNPRICED"})"));
  server.enqueue(ScriptedResponse::json(200, ""));  // succeeded
  server.enqueue(ScriptedResponse::json(200, ""));  // failed
  server.enqueue(ScriptedResponse::no_content());   // release

  const ControlPlaneClient& client = cp.client;
  // The wait of 60000 ms is over the client's maximum: the expected body further down carries
  // 30000.
  const auto lease = client.claim_wait(20, {"CLAUDE_CODE", "CODEX"}, 60000);
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  // There are two layers: the outer value says the call worked, the inner one that a lease was
  // granted. Both must be checked before the lease is read.
  ASSERT_TRUE(lease->has_value());
  EXPECT_EQ((*lease)->attempt_id, "a-1");
  EXPECT_EQ((*lease)->fencing_token, 7u);

  EXPECT_EQ(describe(client.start("a-1", 7)), "ok");
  EXPECT_EQ(describe(client.report_event("a-1", 7, "STARTED", "开始执行")), "ok");
  EXPECT_EQ(describe(client.renew_checked("a-1", 7, 1, true)), "ok");
  // The same call again shows that the client does not remember the missing route: it tries the
  // keep-alive POST first once more before using the PUT.
  EXPECT_EQ(describe(client.renew_checked("a-1", 7, 1, true)), "ok");
  // Neither message is a final response, so the 30 s given here is not used as a time-out. An
  // absent tool is sent as null and not left out.
  EXPECT_EQ(describe_report(client.report_messages(
                "a-1", 7, 3,
                {{.kind = "ASSISTANT", .tool = std::nullopt, .content = "你好"},
                 {.kind = "TOOL_CALL", .tool = "bash", .content = "ls"}},
                30s)),
            "ok");
  UsageReport usage{.provider_event_id = "ev-1",
                    .mode = "STREAMING",
                    .input_tokens = 1,
                    .output_tokens = 2,
                    .cache_read_tokens = 3,
                    .cache_write_tokens = 4,
                    .elapsed_millis = 5,
                    .observed_at_epoch_seconds = 1765500000};
  // The result tells whether the usage is unpriced: PRICED gives false here, and UNPRICED gives
  // true for the second event.
  EXPECT_EQ(client.report_usage("a-1", 7, "CLAUDE_CODE", usage), false);
  usage.provider_event_id = "ev-2";
  EXPECT_EQ(client.report_usage("a-1", 7, "CLAUDE_CODE", usage), true);
  // Success and failure are both reported for one attempt. That works because the queued answers
  // do not depend on what came before; the point is the shape of the two event bodies.
  EXPECT_EQ(describe_report(client.report_terminal_success("a-1", 7, "完成")), "ok");
  EXPECT_EQ(describe_report(client.report_terminal_failure("a-1", 7, "TASK_FAILED", "出错了")),
            "ok");
  EXPECT_EQ(describe(client.release("a-1", 7)), "ok");

  const std::string base = "/v1/tenants/t-1/runners/r-1/";
  const std::string lease_path = base + "leases/a-1";
  const std::string events = base + "attempts/a-1/events";
  const std::string renewal = R"({"fencingToken":7,"maxConcurrent":1})";
  // The report's fields lie inside the event together with the attempt and provider passed as
  // arguments, while the fencing token and the concurrency stay outside it. The letter N is a
  // placeholder for the event number.
  const std::string usage_body =
      R"({"event":{"attemptId":"a-1","cacheReadTokens":3,"cacheWriteTokens":4,"elapsedMillis":5,)"
      R"("inputTokens":1,"mode":"STREAMING","observedAtEpochSeconds":1765500000,"outputTokens":2,)"
      R"("provider":"CLAUDE_CODE","providerEventId":"ev-N"},"fencingToken":7,"maxConcurrent":1})";
  auto usage_of = [&](char n) {
    std::string body = usage_body;
    // The N is three places after the start of the match, so '1' turns ev-N into ev-1. The
    // placeholder must stay in the body: without a match, find returns npos, and adding 3 wraps
    // round to index 2, which would overwrite an unrelated character.
    body[body.find("ev-N") + 3] = n;
    return body;
  };
  const std::string usage1 = usage_of('1');
  const std::string usage2 = usage_of('2');
  const std::string start_target = lease_path + ":start";
  const std::string keepalive_target = lease_path + ":keepalive";
  const std::string claim_target = base + "leases:claim";
  const std::string messages_target = base + "attempts/a-1/messages";
  const std::string usage_target = base + "usage";
  // A DELETE is sent without a body, so the token and the concurrency travel in the query.
  const std::string release_target = lease_path + "?fencingToken=7&maxConcurrent=1";
  // Listed in the order of the calls, with one entry for every request and not for every call:
  // three for start and two for each checked renewal.
  const Expected expected[] = {
      {"POST", claim_target,
       R"({"capabilities":["CLAUDE_CODE","CODEX"],"maxConcurrent":20,"waitMilliseconds":30000})"},
      {"POST", start_target, renewal},
      {"POST", start_target, renewal},
      {"POST", start_target, renewal},
      {"POST", events,
       R"({"event":{"kind":"STARTED","occurredAt":null,"reason":"开始执行"},"fencingToken":7})"},
      {"POST", keepalive_target, renewal},
      {"PUT", lease_path, renewal},
      {"POST", keepalive_target, renewal},
      {"PUT", lease_path, renewal},
      {"POST", messages_target,
       R"({"batchSequence":3,"fencingToken":7,"messages":[)"
       R"({"content":"你好","kind":"ASSISTANT","occurredAt":null,"tool":null},)"
       R"({"content":"ls","kind":"TOOL_CALL","occurredAt":null,"tool":"bash"}]})"},
      {"POST", usage_target, usage1},
      {"POST", usage_target, usage2},
      {"POST", events,
       R"({"event":{"kind":"SUCCEEDED","occurredAt":null,"reason":"完成"},"fencingToken":7})"},
      {"POST", events,
       R"({"event":{"failure":{"code":"TASK_FAILED","safeMessage":"出错了","traceId":null},)"
       R"("kind":"FAILED","occurredAt":null,"reason":"出错了"},"fencingToken":7})"},
      {"DELETE", release_target, ""},
  };
  const auto requests = server.requests();
  // Stops the test on a wrong count, since the loop uses one index for both lists and would
  // otherwise read past the end of the shorter one.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) expect_request(requests[i], expected[i]);
}

TEST(ControlPlaneClient, StartGivesUpAfterThreeTriesOrAtOnceOnAFinalAnswer) {
  {
    // Exactly three answers are queued, as many as start may use; the request count below shows
    // that there is no fourth try.
    FakeControlPlane cp;
    for (int i = 0; i < 3; ++i) {
      cp.server.enqueue(ScriptedResponse::json(503, R"({"code":"UNAVAILABLE","detail":"later"})"));
    }
    // The message is put together from the status, the code in brackets and the detail after a
    // second colon. The 409 case below has no detail, and its text ends at the bracket.
    EXPECT_EQ(describe(cp.client.start("a-1", 7)),
              "fail:启动确认失败：HTTP 503（UNAVAILABLE）：later");
    EXPECT_EQ(cp.server.requests().size(), 3u);
  }
  {
    FakeControlPlane cp;
    // This answer ends the start after one request, unlike the 503 above.
    cp.server.enqueue(ScriptedResponse::json(409, R"({"code":"EXECUTION_STALE_FENCE"})"));
    EXPECT_EQ(describe(cp.client.start("a-1", 7)),
              "fail:启动确认失败：HTTP 409（EXECUTION_STALE_FENCE）");
    EXPECT_EQ(cp.server.requests().size(), 1u);
  }
  {
    // The start code is taken as sent: a padded terminal code is not terminal.
    FakeControlPlane cp;
    // The status is 503 because that alone is tried again, so a match on the code would be the one
    // reason to stop. The second request shows that the leading space prevented the match.
    cp.server.enqueue(ScriptedResponse::json(503, R"({"code":" EXECUTION_STALE_FENCE"})"));
    cp.server.enqueue(ScriptedResponse::json(200, "{}"));
    EXPECT_EQ(describe(cp.client.start("a-1", 7)), "ok");
    EXPECT_EQ(cp.server.requests().size(), 2u);
  }
}

TEST(ControlPlaneClient, StartWithoutStartRouteSendsStartingEventAndPlainRenewal) {
  FakeControlPlane cp;
  // A 404 on the start route does not fail the call. The client reports a STARTING event and then
  // renews the lease with a PUT, which makes three requests in all, and start succeeds once both
  // are accepted.
  cp.server.enqueue(ScriptedResponse::json(404, "{}"));
  cp.server.enqueue(ScriptedResponse::json(200, "{}"));
  cp.server.enqueue(ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(describe(cp.client.start("a-1", 7)), "ok");
  const auto requests = cp.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 0 is the start request that was answered 404, so the fallback begins at index 1.
  expect_request(requests[1],
                 {"POST", "/v1/tenants/t-1/runners/r-1/attempts/a-1/events",
                  R"({"event":{"kind":"STARTING","occurredAt":null,)"
                  R"("reason":"Runner 已认领执行，正在准备工作区"},"fencingToken":7})"});
  expect_request(requests[2], {"PUT", "/v1/tenants/t-1/runners/r-1/leases/a-1",
                               R"({"fencingToken":7,"maxConcurrent":1})"});

  // A failed event ends the start with the event's text; no renewal follows.
  FakeControlPlane cp2;
  // A 405 leads to the same fallback as the 404 above.
  cp2.server.enqueue(ScriptedResponse::json(405, ""));
  cp2.server.enqueue(ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(describe(cp2.client.start("a-1", 7)), "fail:上报执行事件失败：HTTP 500");
  EXPECT_EQ(cp2.server.requests().size(), 2u);
}

TEST(ControlPlaneClient, KeepAliveFallbackAnsweredNotFoundFails) {
  FakeControlPlane cp;
  cp.server.enqueue(ScriptedResponse::json(405, ""));
  // A 404 has two meanings here. On the keep-alive POST it stands for a missing route, but on the
  // PUT it is the answer about the lease itself and ends the renewal with retry=0, without a third
  // request.
  cp.server.enqueue(ScriptedResponse::json(404, R"({"code":"LEASE_NOT_FOUND"})"));
  EXPECT_EQ(describe_lease(cp.client.renew_checked("a-1", 7, 1, true)),
            "lease:404|LEASE_NOT_FOUND|续约失败：HTTP 404（LEASE_NOT_FOUND）|retry=0");
  EXPECT_EQ(cp.server.requests().size(), 2u);
}

// Each transport is built with its own response cap, so an answer of a size between the caps
// shows which transport carried the request.
TEST(SecretExchange, EachRouteTravelsOnItsTransport) {
  clear_proxy_environment();
  HttpTestServer server;
  auto make = [&](std::uint64_t cap) {
    return HttpClientTransport::with_timeout(server.base_url(), 5, cap).value();
  };
  // The order is default, claim, lease. With caps of 100, 4000 and 1000 bytes, an answer of a few
  // hundred bytes is too large for the default transport alone, and one of about 2100 bytes fits
  // the claim transport alone.
  const SecretExchange exchange(make(100), make(4000), make(1000), "s");
  const ControlPlaneClient client(exchange, "t-1", "r-1");

  // The text comes to 510 bytes: 500 of padding and 10 around it. That is over the default cap of
  // 100 and under the lease cap of 1000.
  const std::string medium = R"({"pad":")" + std::string(500, 'p') + R"("})";  // lease only
  // The padding goes in right after the opening brace, so the answer stays valid JSON and still
  // holds a complete lease. Its size of about 2100 bytes is over the lease cap and under the claim
  // cap of 4000.
  const std::string large =
      std::string(kClaimAnswer).insert(1, R"("pad":")" + std::string(2000, 'p') + "\",");
  server.set_handler([&](const RecordedRequest& request) {
    return ScriptedResponse::json(200, request.target.ends_with("leases:claim") ? large : medium);
  });

  const auto lease = client.claim_wait(1, {}, 0);
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  EXPECT_TRUE(lease->has_value());
  // Start and the checked renewal accept the 510-byte answer, so neither of them uses the default
  // transport.
  EXPECT_EQ(describe(client.start("a-1", 7)), "ok");
  EXPECT_EQ(describe(client.renew_checked("a-1", 7, 1, true)), "ok");
  // The plain renewal is refused the answer that the checked one accepted, which shows that the
  // two travel on different transports although both renew the same lease.
  EXPECT_EQ(describe(client.renew("a-1", 7, 1)), "fail:CLI_HTTP_RESPONSE_TOO_LARGE");
  EXPECT_EQ(describe(client.execution_active("a-1", 7), [](bool b) { return std::to_string(b); }),
            "fail:CLI_HTTP_RESPONSE_TOO_LARGE");

  // The keep-alive's PUT fallback stays on the lease transport.
  server.set_handler([&](const RecordedRequest& request) {
    return request.method == "POST" ? ScriptedResponse::json(404, "{}")
                                    : ScriptedResponse::json(200, medium);
  });
  EXPECT_EQ(describe(client.renew_checked("a-1", 7, 1, true)), "ok");
}

TEST(SecretExchange, RunnerBudgets) {
  clear_proxy_environment();
  const auto exchange = SecretExchange::for_endpoint("http://127.0.0.1:9", "s");
  ASSERT_TRUE(exchange.has_value());
  // The default and lease caps are 10 MiB (10 × 1048576) and the claim cap is 320 MiB (320 ×
  // 1048576), so a claim may bring a far larger answer than other calls.
  EXPECT_EQ(exchange->transport(TransportKind::kDefault).response_cap(), 10485760u);
  EXPECT_EQ(exchange->transport(TransportKind::kClaim).response_cap(), 335544320u);
  EXPECT_EQ(exchange->transport(TransportKind::kLease).response_cap(), 10485760u);
  // The scheme is checked when the exchange is made, so a wrong endpoint shows up as an error
  // there and not at the first request.
  EXPECT_EQ(SecretExchange::for_endpoint("ftp://example.com", "s").error(), "CLI_ENDPOINT_DENIED");
}

// A server that holds its answers until released, to play a slow control plane.
class SlowAnswers {
 public:
  // Returns the answer after release() or after at_most, whichever comes first. The wait gives up
  // the mutex, so several requests can be held at once and release() can still get in. Because the
  // flag is tested and not just the signal, a call made after release() returns without waiting.
  ScriptedResponse hold(ScriptedResponse answer, std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, at_most, [&] { return released_; });
    return answer;
  }
  // Works once and for good: the flag is not set back, so later answers are not held either. All
  // waiters are woken, as more than one request may be held.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Read and written under mutex_ only.
  bool released_ = false;
};

TEST(ControlPlaneClient, LongPollOutlastsTheDefaultTimeOut) {
  clear_proxy_environment();
  HttpTestServer server;
  auto make = [&](std::uint64_t seconds) {
    return HttpClientTransport::with_timeout(server.base_url(), seconds, 1 << 20).value();
  };
  // Default and lease transports give up after 1 s, the claim transport waits longer.
  const SecretExchange exchange(make(1), make(5), make(1), "s");
  const ControlPlaneClient client(exchange, "t-1", "r-1");
  SlowAnswers slow;
  server.set_handler([&](const RecordedRequest& request) {
    const bool claim = request.target.ends_with("leases:claim");
    // Nothing calls release() in this test, so each answer takes the full 1500 ms.
    return slow.hold(ScriptedResponse::json(200, claim ? std::string(kClaimAnswer) : "{}"), 1500ms);
  });
  EXPECT_EQ(describe(client.renew("a-1", 7, 1)), "fail:CLI_HTTP_REQUEST_TIMEOUT");
  const auto lease = client.claim_wait(1, {}, 30000);
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  EXPECT_TRUE(lease->has_value());
}

TEST(ControlPlaneClient, FinalResponseBatchCarriesTheCallersTimeOut) {
  FakeControlPlane cp;
  SlowAnswers slow;
  // The shortest limit that gets a request to the server on this machine: a busy one may need
  // longer just to open the socket (a time-out before it is open names the address's lookup) or
  // to connect. The server holds each answer past it, and within the transport's own
  // time-out (5 s), so that an answer the limit does not bound still arrives.
  std::atomic<std::int64_t> limit_ms{200};
  cp.server.set_handler([&](const RecordedRequest&) {
    // The delay is at least twice the limit: a limit of 200 ms gives 1000 ms, and the largest,
    // 1600 ms, gives 3200 ms, still within the transport's 5 s.
    return slow.hold(ScriptedResponse::json(200, "{}"),
                     std::chrono::milliseconds(std::max<std::int64_t>(1000, limit_ms.load() * 2)));
  });
  // Repeats a call with a doubled limit while the request fails before reaching the server,
  // through 200, 400, 800 and 1600 ms, so at most four tries when starting from 200. At 1600 the
  // result is returned whatever it is, which ends the loop. The limit found is kept, so later
  // checks start from it.
  const auto limited = [&](const auto& call) {
    for (;;) {
      const std::string result = describe_report(call(std::chrono::milliseconds(limit_ms.load())));
      const bool too_early = result.find("CLI_HTTP_DNS_FAILED") != std::string::npos ||
                             result.find("CLI_HTTP_CONNECT_TIMEOUT") != std::string::npos;
      if (!too_early || limit_ms.load() >= 1600) return result;
      limit_ms = limit_ms.load() * 2;
    }
  };
  // The second message is what makes the time-out apply: one FINAL_RESPONSE in the batch is
  // enough, even behind an ordinary message.
  const std::vector<ExecutionMessage> final_batch = {
      {.kind = "ASSISTANT", .tool = std::nullopt, .content = "a"},
      {.kind = "FINAL_RESPONSE", .tool = std::nullopt, .content = "done"}};
  EXPECT_EQ(limited([&](std::chrono::milliseconds limit) {
              return cp.client.report_messages("a-1", 7, 1, final_batch, limit);
            }),
            "report:执行消息传输失败：CLI_HTTP_REQUEST_TIMEOUT|auth=0");

  // Without a final response the time-out is not used: the slow answer still arrives.
  const std::vector<ExecutionMessage> plain_batch = {
      {.kind = "ASSISTANT", .tool = std::nullopt, .content = "a"}};
  // The same short time-out is passed, yet the call waits for an answer that comes after at least
  // twice that time.
  EXPECT_EQ(describe_report(cp.client.report_messages("a-1", 7, 2, plain_batch,
                                                      std::chrono::milliseconds(limit_ms.load()))),
            "ok");
  // A limit bounds every batch, and the final response's time-out when it is shorter.
  EXPECT_EQ(limited([&](std::chrono::milliseconds limit) {
              return cp.client.report_messages("a-1", 7, 3, plain_batch, std::nullopt, limit);
            }),
            "report:执行消息传输失败：CLI_HTTP_REQUEST_TIMEOUT|auth=0");
  // Of the two bounds the shorter one wins: the final response would be allowed an hour, but the
  // limit ends the call first.
  EXPECT_EQ(limited([&](std::chrono::milliseconds limit) {
              return cp.client.report_messages("a-1", 7, 3, final_batch, 1h, limit);
            }),
            "report:执行消息传输失败：CLI_HTTP_REQUEST_TIMEOUT|auth=0");
  // Wakes any handler still holding the answer to a request that has timed out, so it need not
  // wait out the rest of its delay.
  slow.release();
}

TEST(ControlPlaneClient, EmptyBatchSendsNothing) {
  FakeControlPlane cp;
  // An empty batch counts as success without a request, so callers need not test for it. Nothing
  // is queued on the server for this reason.
  EXPECT_EQ(describe_report(cp.client.report_messages("a-1", 7, 1, {}, std::nullopt)), "ok");
  EXPECT_TRUE(cp.server.requests().empty());
}

// Counts copies of the unit, not bytes. For a Chinese character, which takes three bytes in UTF-8,
// 2000 copies make 2000 characters but 6000 bytes, and this difference is what the limit tests
// rely on.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A valid 200 answer for the route of the request.
ScriptedResponse valid_answer(const RecordedRequest& request) {
  // Matched against the end of the target, so one entry can serve several routes: ":suspend"
  // answers for approvals and for human requests. No suffix is the end of another, so their order
  // does not matter.
  const std::pair<std::string_view, std::string_view> answers[] = {
      {"/approvals", R"({"approvalId":"ap-1"})"},    {"/human-requests", R"({"requestId":"hr-1"})"},
      {":resolve", R"({"decision":"NEW_SESSION"})"}, {":suspend", R"({"suspended":true})"},
      {":authorize", R"({"decision":"DENY"})"},
  };
  for (const auto& [suffix, body] : answers) {
    if (request.target.ends_with(suffix)) return ScriptedResponse::json(200, std::string(body));
  }
  return ScriptedResponse::json(200, "{}");
}

// Texts sent to the control plane are cut to their limits in characters, with no ellipsis; a
// message's content over its limit goes on in a further message instead.
TEST(ControlPlaneClient, TextsAreCutToTheirLimitsInCharacters) {
  FakeControlPlane cp;
  cp.server.set_handler(valid_answer);

  const ControlPlaneClient& client = cp.client;
  // Cut from 2500 to 2000 characters. The next call sends exactly 2000 three-byte characters,
  // which must pass whole; a limit counted in bytes would cut them to a third.
  ASSERT_TRUE(client.report_event("a-1", 7, "PROGRESS_REPORTED", repeat("r", 2500)));
  ASSERT_TRUE(client.report_event("a-1", 7, "PROGRESS_REPORTED", repeat("汉", 2000)));
  ASSERT_TRUE(client.report_failure("a-1", 7, "CODE", repeat("失", 2001), "trace-1"));
  ASSERT_TRUE(client.report_terminal_failure("a-1", 7, "CODE", repeat("败", 2001)));
  ASSERT_TRUE(client.report_messages(
      "a-1", 7, 1,
      {{.kind = "TOOL_CALL", .tool = repeat("工", 300), .content = repeat("内", 9000)}},
      std::nullopt));
  ASSERT_TRUE(client.request_approval("a-1", 7, " Apply_Patch " + repeat("p", 4100),
                                      repeat("目", 5000), std::nullopt));
  ASSERT_TRUE(client.consume_e10_approval("a-1", 7, "ap-1", repeat("e", 4001)));
  // The prompt has two leading spaces before 4001 characters. The expected 4000 characters without
  // spaces show that trimming comes before cutting; the other way round, 3998 would be left.
  ASSERT_TRUE(client.request_human_input("a-1", 7, "CLARIFICATION", "  " + repeat("问", 4001),
                                         "not json", "RESUME_SESSION"));
  RuntimeGuardrailAction action = RuntimeGuardrailAction::capability_only("shell");
  action.content = repeat("c", 40000);
  ASSERT_TRUE(client.authorize_guardrail("a-1", 7, action));

  const auto requests = cp.server.requests();
  // Nine calls give nine requests: the overlong message is split inside its batch and does not
  // cause a second request.
  ASSERT_EQ(requests.size(), 9u);
  std::vector<json::Json> bodies;
  for (const auto& request : requests) bodies.push_back(json::parse(request.body).value());

  EXPECT_EQ(bodies[0]["event"]["reason"], repeat("r", 2000));
  EXPECT_EQ(bodies[1]["event"]["reason"], repeat("汉", 2000));
  EXPECT_EQ(requests[1].body.size(), 6000u + requests[0].body.size() - 2000u);
  EXPECT_EQ(
      bodies[2]["event"],
      (json::Json{{"failure",
                   {{"code", "CODE"}, {"safeMessage", repeat("失", 2000)}, {"traceId", "trace-1"}}},
                  {"kind", "FAILED"},
                  {"occurredAt", nullptr},
                  {"reason", repeat("失", 2000)}}));
  EXPECT_EQ(bodies[3]["event"]["failure"]["safeMessage"], repeat("败", 2000));
  EXPECT_EQ(bodies[4]["messages"][0]["tool"], repeat("工", 200));
  // The 9000 characters are sent as 8000 and 1000. The second message repeats the kind and the
  // shortened tool name, so each part can be understood alone.
  EXPECT_EQ(bodies[4]["messages"][0]["content"], repeat("内", 8000));
  ASSERT_EQ(bodies[4]["messages"].size(), 2U);
  EXPECT_EQ(bodies[4]["messages"][1]["kind"], "TOOL_CALL");
  EXPECT_EQ(bodies[4]["messages"][1]["tool"], repeat("工", 200));
  EXPECT_EQ(bodies[4]["messages"][1]["content"], repeat("内", 1000));
  // The action name is neither trimmed nor changed in case: its 13 characters with the spaces
  // count towards the 4000, leaving room for 3987 of the padding. Target and side effect come from
  // the same text but have separate limits, 4000 and 2000.
  EXPECT_EQ(
      bodies[5],
      (json::Json{{"action",
                   {{"kind", "tool"},  // the padded name with a suffix is not a known kind
                    {"parameters",
                     {{"providerAction", (" Apply_Patch " + repeat("p", 4100)).substr(0, 4000)}}},
                    {"sideEffect", repeat("目", 2000)},
                    {"target", repeat("目", 4000)}}},
                  {"fencingToken", 7}}));
  EXPECT_EQ(bodies[6], (json::Json{{"action",
                                    {{"kind", "tool"},
                                     {"parameters", {{"providerAction", "e10_api_request"}}},
                                     {"sideEffect", repeat("e", 2000)},
                                     {"target", repeat("e", 4000)}}},
                                   {"fencingToken", 7}}));
  EXPECT_EQ(bodies[7]["prompt"], repeat("问", 4000));
  // The payload is a string that itself holds JSON, so it is parsed a second time. The caller's
  // text was not JSON, and the client built a payload from the prompt in its place, with a limit
  // of 1900 for the question.
  const auto payload = json::parse(bodies[7]["payload"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["questions"][0]["question"], repeat("问", 1900));
  EXPECT_EQ(bodies[8]["action"]["content"], repeat("c", 32768));
}

TEST(ControlPlaneClient, BodiesOfSessionApprovalHumanAndGuardrailRoutes) {
  FakeControlPlane cp;
  cp.server.set_handler(valid_answer);

  const ControlPlaneClient& client = cp.client;
  ASSERT_TRUE(client.pin_session("a-1", 7, "CODEX", "provider-session-v1", "sess-1", "/w/a-1"));
  ASSERT_TRUE(client.resolve_session("a-1", 7, "CODEX", "provider-session-v1", "/w/a-1"));
  // The action's name decides its kind: "Bash" is sent as tool, and "edit" below as file_change.
  // The name itself is kept in providerAction.
  ASSERT_TRUE(client.request_approval("a-1", 7, "Bash", "ls", std::nullopt));
  ASSERT_TRUE(client.request_approval("a-1", 7, "edit", "f.txt",
                                      json::Json{{"method", "POST"}, {"z", {1, 2}}}));
  ASSERT_TRUE(client.suspend_approval_wait("a-1", 7, "ap-1"));
  // This payload is valid JSON, so it is sent as text with only the outer spaces removed. The odd
  // spacing inside stays, which shows that it is not parsed and written out again.
  ASSERT_TRUE(client.request_human_input("a-1", 7, "INTERVENTION", "请看", R"(  {"x": [1 ,2]} )",
                                         "RESUME_SESSION"));
  ASSERT_TRUE(client.suspend_human_wait("a-1", 7, "hr-1"));
  ASSERT_TRUE(client.authorize_guardrail("a-1", 7, RuntimeGuardrailAction::capability_only("net")));

  const std::string attempt = "/v1/tenants/t-1/runners/r-1/attempts/a-1";
  // The two suspend routes take different bodies: the approval one states that a checkpoint was
  // saved, the human one carries the concurrency. The e10Fields member appears only in the
  // approval request that was given a value for it.
  const Expected expected[] = {
      {"PUT", attempt + "/session",
       R"({"fencingToken":7,"protocolVersion":"provider-session-v1","provider":"CODEX",)"
       R"("sessionId":"sess-1","workingDirectory":"/w/a-1"})"},
      {"POST", attempt + "/session:resolve",
       R"({"fencingToken":7,"protocolVersion":"provider-session-v1","provider":"CODEX",)"
       R"("workingDirectory":"/w/a-1"})"},
      {"POST", attempt + "/approvals",
       R"({"action":{"kind":"tool","parameters":{"providerAction":"Bash"},"sideEffect":"ls",)"
       R"("target":"ls"},"fencingToken":7})"},
      {"POST", attempt + "/approvals",
       R"({"action":{"kind":"file_change","parameters":{"providerAction":"edit"},)"
       R"("sideEffect":"f.txt","target":"f.txt"},"e10Fields":{"method":"POST","z":[1,2]},)"
       R"("fencingToken":7})"},
      {"POST", attempt + "/approvals/ap-1:suspend", R"({"checkpointSaved":true,"fencingToken":7})"},
      {"POST", attempt + "/human-requests",
       R"({"fencingToken":7,"kind":"INTERVENTION","payload":"{\"x\": [1 ,2]}","prompt":"请看",)"
       R"("resumeMode":"RESUME_SESSION"})"},
      {"POST", attempt + "/human-requests/hr-1:suspend", R"({"fencingToken":7,"maxConcurrent":1})"},
      {"POST", attempt + "/guardrails:authorize",
       R"({"action":{"capability":"net","checkpoint":"","content":"","destination":"",)"
       R"("fileOperation":"","filePath":"","networkTarget":"","payloadParts":["body"],)"
       R"("registeredTool":true,"source":"","tool":""},"fencingToken":7})"},
  };
  const auto requests = cp.server.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) expect_request(requests[i], expected[i]);

  // GET routes carry the fencing token in the query and no body.
  cp.server.set_handler([](const RecordedRequest&) { return ScriptedResponse::json(404, ""); });
  (void)client.poll_approval("a-1", 7, "ap-1");
  (void)client.poll_human_input("a-1", 7, "hr-1");
  (void)client.execution_active("a-1", 7);
  (void)client.human_resume_workspace("a-1", 7);
  (void)client.delegation_handoff("a-1", 7);
  (void)client.delegation_progress("a-1", 7);
  (void)client.delivered_artifact_ids("a-1", 7);
  (void)client.existing_artifact_delivery("a-1", 7);
  // The calls above were all answered 404 and their results dropped, as only the requests matter
  // here. One entry per call also shows that a 404 on these routes causes no retry and no
  // fallback.
  const Expected gets[] = {
      {"GET", attempt + "/approvals/ap-1?fencingToken=7", ""},
      {"GET", attempt + "/human-requests/hr-1?fencingToken=7", ""},
      {"GET", attempt + "/status?fencingToken=7", ""},
      {"GET", attempt + "/human-resume?fencingToken=7", ""},
      {"GET", attempt + "/delegation-handoff?fencingToken=7", ""},
      {"GET", attempt + "/delegation-progress?fencingToken=7", ""},
      {"GET", attempt + "/delivered-artifacts?fencingToken=7", ""},
      {"GET", attempt + "/existing-artifact-delivery?fencingToken=7", ""},
  };
  const auto all = cp.server.requests();
  ASSERT_EQ(all.size(), std::size(expected) + std::size(gets));
  for (std::size_t i = 0; i < std::size(gets); ++i) {
    // The server's record still holds the earlier requests, so the GETs start after them.
    expect_request(all[std::size(expected) + i], gets[i]);
  }
}

// An identifier that would change the route is refused before anything is sent.
TEST(ControlPlaneClient, IdentifiersThatWouldChangeTheRouteAreNotSent) {
  FakeControlPlane cp;
  const ControlPlaneClient& client = cp.client;
  const std::string refused = "fail:CLI_HTTP_REQUEST_INVALID";
  // Gives a result for calls that return a value. Should one of them succeed, the "?" would not
  // match the refusal and the test would fail.
  auto show = [](const auto&) { return std::string("?"); };
  // Each call below breaks the path in a different way: an empty segment, slashes and dot
  // segments, a query, a space, a fragment, a percent escape and a line break that would begin a
  // new header.
  EXPECT_EQ(describe(client.poll_approval("a-1", 7, ""), show), refused);
  EXPECT_EQ(describe(client.poll_approval("a-1", 7, "x/../../status"), show), refused);
  EXPECT_EQ(describe(client.consume_e10_approval("a-1", 7, "..", "t")), refused);
  EXPECT_EQ(describe(client.suspend_human_wait("a-1", 7, "hr-1?x=1"), show), refused);
  EXPECT_EQ(describe(client.poll_human_input("a-1", 7, "hr 1"), show), refused);
  EXPECT_EQ(describe(client.release("a-1#frag", 7)), refused);
  EXPECT_EQ(describe(client.report_event("a-1%2F", 7, "STARTED", "r")), refused);
  // With nothing sent there is no status and no code, shown as dashes, and the result is marked
  // retry=1, unlike a lease that the server reports as not found.
  EXPECT_EQ(describe_lease(client.renew_checked("a-1\r\nX: y", 7, 1, true)),
            "lease:-|-|CLI_HTTP_REQUEST_INVALID|retry=1");
  // The tenant and runner are not refused when the client is made, but at its first call.
  const ControlPlaneClient no_tenant(cp.exchange, "", "r-1");
  EXPECT_EQ(describe(no_tenant.release("a-1", 7)), refused);
  const ControlPlaneClient bad_runner(cp.exchange, "t-1", "r/1");
  EXPECT_EQ(describe(bad_runner.claim_wait(1, {}, 0), show), refused);
  EXPECT_TRUE(cp.server.requests().empty());
}

// Every route's failure says what it means for the caller, following the route's rule; the
// code is read only where the route reads the answer's body.
TEST(ControlPlaneClient, FailuresCarryTheirKindStatusAndCode) {
  using enum CallFailureKind;
  // The same 409 answer is used in three cases with three outcomes: kLeaseOver with the code for
  // an approval, kRejected without a code for a release, and kRejected with the code for a
  // terminal report. The route decides, not the answer alone.
  const std::string stale = R"({"code":"EXECUTION_STALE_FENCE"})";
  const RuntimeGuardrailAction action = RuntimeGuardrailAction::capability_only("net");
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::function<std::optional<CallFailure>(const ControlPlaneClient&)> call;
    CallFailure expected;
  };
  // The calls return different value types, so this reduces each to its failure, or to nothing on
  // success, and lets them share one table.
  const auto failure_of = [](const auto& result) -> std::optional<CallFailure> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Two of the cases fail although the status is 200. The decision "Allow" is well-formed JSON but
  // not a known value, and it is reported as an invalid answer instead of being taken as
  // permission.
  const Case cases[] = {
      {"rendered route, lease code",
       ScriptedResponse::json(409, stale),
       [&](const ControlPlaneClient& c) {
         return failure_of(c.request_approval("a-1", 7, "edit", "f", std::nullopt));
       },
       {kLeaseOver, 409, "EXECUTION_STALE_FENCE",
        "发起审批请求失败：HTTP 409（EXECUTION_STALE_FENCE）"}},
      {"status-only route reads no code",
       ScriptedResponse::json(409, stale),
       [&](const ControlPlaneClient& c) { return failure_of(c.release("a-1", 7)); },
       {kRejected, 409, std::nullopt, "释放租约失败：HTTP 409"}},
      {"busy renewal",
       ScriptedResponse::json(503, "{}"),
       [&](const ControlPlaneClient& c) { return failure_of(c.renew("a-1", 7, 1)); },
       {kRetryLater, 503, std::nullopt, "续约失败：HTTP 503"}},
      {"unreadable answer",
       ScriptedResponse::text(200, "not json"),
       [&](const ControlPlaneClient& c) {
         return failure_of(c.poll_human_input("a-1", 7, "hr-1"));
       },
       {kInvalidAnswer, 200, std::nullopt, "人工请求状态响应不是有效 JSON"}},
      {"unreadable guardrail answer",
       ScriptedResponse::json(200, R"({"decision":"Allow"})"),
       [&](const ControlPlaneClient& c) {
         return failure_of(c.authorize_guardrail("a-1", 7, action));
       },
       {kInvalidAnswer, 200, std::nullopt, "运行时安全围栏响应无效：响应包含未知决定"}},
      {"refused report",
       ScriptedResponse::json(409, stale),
       [&](const ControlPlaneClient& c) {
         return failure_of(c.report_terminal_success("a-1", 7, "done"));
       },
       {kRejected, 409, "EXECUTION_STALE_FENCE",
        "执行终态上报失败：HTTP 409（EXECUTION_STALE_FENCE）"}},
      {"no answer",
       ScriptedResponse::close_without_answer(),
       [&](const ControlPlaneClient& c) {
         return failure_of(c.report_terminal_success("a-1", 7, "done"));
       },
       {kTransport, std::nullopt, std::nullopt, "执行终态传输失败：CLI_HTTP_CONNECTION_CLOSED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so that no queued answer or recorded request carries
    // over to the next.
    FakeControlPlane cp;
    cp.server.enqueue(c.response);
    // A call that succeeds by mistake yields an empty optional, which equals no failure, so it
    // fails the check too.
    EXPECT_EQ(c.call(cp.client), c.expected);
  }
}

}  // namespace
}  // namespace dravon::control_plane::test
