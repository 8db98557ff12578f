/*
 * Feeds raw HTTP/1.1 bytes from an in-memory source to the local request reader and checks which
 * typed request or which exact refusal comes out. Tests with the fixture build a request as text,
 * cut it into reads of chosen sizes, and compare the parsed variant, the error's cause and status,
 * or the number of bytes taken. Download and upload capabilities live in the shared broker state:
 * one has to be remembered before a request can use it, and a use removes it. The tests after the
 * fixture's call the capability, header and comparison helpers directly, without a request around
 * them.
 */
#include "egress_broker/local_request.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "broker_test_support.hpp"
#include "egress_broker/routes.hpp"
#include "egress_broker/stable_error.hpp"

namespace dravon::egress_broker {
namespace {

using test::memory_state;
using test::workspace_path;

// GoogleTest builds a new fixture for each test, so every test starts from its own state, while
// the parses within one test share it.
class LocalRequestTest : public ::testing::Test {
 protected:
  // A request with the right Host and bearer, the given further header lines and body.
  std::string request(std::string_view method, std::string_view target,
                      std::vector<std::string> headers = {}, std::string_view body = {}) const {
    // No Content-Length is added here. The caller passes its own among the headers, so a test can
    // announce a length that differs from the body it sends.
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    text += "Host: " + state_->host + "\r\nAuthorization: Bearer " + state_->api_key + "\r\n";
    for (const auto& line : headers) text += line + "\r\n";
    text += "\r\n";
    text += body;
    return text;
  }

  // The announced length always matches the body here, so tests of wrong or oversized lengths
  // build their text with request() instead.
  std::string model_request(std::string_view body) const {
    return request(
        "POST", state_->model_path,
        {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}, body);
  }

  // Each call reads from a new source but against the same state_, so a capability used up by one
  // call is gone for the next. The count is taken after a refusal as well as after a success.
  std::expected<LocalRequest, LocalRequestError> parse(std::string bytes,
                                                       std::vector<std::size_t> pieces = {}) {
    MemorySource source(std::move(bytes), std::move(pieces));
    auto result = read_local_request(source, *state_);
    consumed_ = source.consumed();
    return result;
  }

  std::shared_ptr<BrokerState> state_ = memory_state();
  // Bytes taken from the source by the latest parse() call. Tests that make their own MemorySource
  // leave it unchanged.
  std::size_t consumed_ = 0;
};

TEST_F(LocalRequestTest, OneBytePerReadParsesLikeOneRead) {
  const std::string body = R"({"stream":true, "model":"glm-4.6","messages":[]})";
  const std::string bytes = model_request(body);
  auto whole = parse(bytes);
  ASSERT_TRUE(whole.has_value());
  auto dripped = parse(bytes + "trailing bytes never read", {1});
  ASSERT_TRUE(dripped.has_value());
  const auto& a = std::get<ModelChatCompletion>(*whole);
  const auto& b = std::get<ModelChatCompletion>(*dripped);
  // The body is written out again rather than passed through: members come out sorted by name and
  // the space after the first comma is gone, so it differs from the text that was sent.
  EXPECT_EQ(a.body, R"({"messages":[],"model":"glm-4.6","stream":true})");
  EXPECT_EQ(a.body, b.body);
  // This count belongs to the second parse. With one byte per read it can be exact, whereas a
  // larger read may also pick up bytes that lie past the request.
  EXPECT_EQ(consumed_, bytes.size()) << "nothing past head and length was read";
}

TEST_F(LocalRequestTest, HeadWithoutBlankLineStopsAfterTheLimit) {
  // The text has to be longer than the limit plus one read piece. If the source ran dry first, the
  // refusal would be connection_closed_before_headers with 400 instead.
  std::string bytes = "GET /" + std::string(40'000, 'a');
  auto result = parse(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (LocalRequestError{"local_request", "read_headers", "header_too_large", 431}));
  EXPECT_LE(consumed_, kMaxHeadBytes + kReadPiece);

  // A head that completes within the read crossing the limit is still read; one byte more
  // needs a further read and is refused.
  const std::string target =
      workspace_path() + "/files/" + std::string(test::kWorkItemId) + "/content";
  const std::size_t bare = request("GET", target, {"User-Agent: "}).size();
  // The first multiple of kReadPiece strictly above kMaxHeadBytes. With a limit of 10 and pieces
  // of 4 it would be 4 * (2 + 1) = 12, and a limit of 8 would also give 12, not 8.
  const std::size_t crossing = kReadPiece * (kMaxHeadBytes / kReadPiece + 1);
  const auto with_agent = [&](std::size_t extra) {
    return request("GET", target, {"User-Agent: " + std::string(crossing - bare + extra, 'u')});
  };
  ASSERT_EQ(with_agent(0).size(), crossing);
  // The next test refuses a head of kMaxHeadBytes + 2 for every arrival, so both tests can pass
  // only while crossing equals kMaxHeadBytes + 1. Keep kMaxHeadBytes + 1 a multiple of kReadPiece
  // when changing either constant.
  EXPECT_TRUE(parse(with_agent(0)).has_value());
  EXPECT_EQ(parse(with_agent(1)).error().cause, "header_too_large");
}

// However the agent's bytes are cut into reads (all at once, a byte at a time, pieces that cross
// the end of the head or of the body), they get the same answer: bytes past the body's length are
// never looked at, and a head's limit is where its blank line ends.
TEST_F(LocalRequestTest, TheSameBytesGetTheSameAnswerHoweverTheyArrive) {
  const std::string model = model_request(R"({"model":"glm-4.6","messages":[]})");
  const std::string metadata =
      workspace_path() + "/files/" + std::string(test::kWorkItemId) + "/content";
  // Size of the whole head with an empty User-Agent value. Padding that value with size -
  // bare_head characters makes the head, blank line included, exactly size bytes long.
  const std::size_t bare_head = request("GET", metadata, {"User-Agent: "}).size();
  const auto head_of = [&](std::size_t size) {
    return request("GET", metadata, {"User-Agent: " + std::string(size - bare_head, 'u')});
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view refusal;  // empty: accepted
  };
  // The largest accepted head is one byte more than the constant: kMaxHeadBytes + 1 passes and
  // kMaxHeadBytes + 2 is refused. A body that ends early is a failed read, while surplus bytes
  // after a complete request are no error.
  const Case cases[] = {
      {"model body and 7 bytes past its length", model + "\r\n\r\nxyz", ""},
      {"model body one byte short", model.substr(0, model.size() - 1), "body_read_failed"},
      {"metadata GET and bytes after its head", request("GET", metadata) + "stray", ""},
      {"head ending at the limit", head_of(kMaxHeadBytes + 1), ""},
      {"head ending one byte past it", head_of(kMaxHeadBytes + 2), "header_too_large"},
      {"head ending a piece past it", head_of(kMaxHeadBytes + 1000), "header_too_large"},
  };
  // An empty list delivers everything at once and is traced as 0. Pieces of kReadPiece - 1 make
  // the arrivals drift against the reader's own piece size.
  const std::vector<std::size_t> arrivals[] = {{}, {1}, {7}, {1000}, {kReadPiece - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pieces : arrivals) {
      SCOPED_TRACE(pieces.empty() ? 0 : pieces.front());
      const auto result = parse(c.bytes, pieces);
      // An accepted request is mapped to an empty cause, so one comparison covers both outcomes
      // and a failure shows the unexpected cause.
      EXPECT_EQ(result.has_value() ? std::string_view() : result.error().cause, c.refusal);
    }
  }
}

TEST_F(LocalRequestTest, EndAndFailureOfTheStreamBeforeTheHead) {
  MemorySource closed("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(read_local_request(closed, *state_).error(),
            (LocalRequestError{"local_request", "read_headers", "connection_closed_before_headers",
                               400}));
  // EAGAIN is what a socket read reports when its receive timeout runs out. It gives read_failed
  // with 503, unlike the orderly end above, which gives 400.
  MemorySource timed_out("GET / HTTP/1.1\r\n", {}, EAGAIN);
  EXPECT_EQ(read_local_request(timed_out, *state_).error(),
            (LocalRequestError{"local_request", "read_headers", "read_failed", 503}));
}

TEST_F(LocalRequestTest, ContentLengthForms) {
  const std::string target = workspace_path() + "/files/document-pages:render";
  struct Case {
    const char* length;
    bool accepted;
  };
  // The body sent is always the 5 bytes of "hello". A plus sign and surrounding spaces are
  // tolerated, zero is refused in any spelling, and 18446744073709551616 is 2^64, one more than 64
  // bits can hold.
  const Case cases[] = {
      {"5", true},  {"+5", true},  {"  5 ", true}, {"00", false},
      {"0", false}, {"5x", false}, {"-5", false},  {"18446744073709551616", false},
      {"+", false}, {"6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The header is joined without a space after the colon, so the spaces in a case are exactly
    // those the reader gets.
    auto result = parse(request(
        "POST", target,
        {"Content-Type: application/json", std::string("Content-Length:") + c.length}, "hello"));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(std::get<DocumentPages>(*result).body, "hello");
    } else if (std::string_view(c.length) == "6") {
      // 6 is a well-formed length, so it passes validation and fails only later, when the stream
      // ends after 5 bytes.
      EXPECT_EQ(result.error().cause, "body_read_failed");
    } else {
      EXPECT_EQ(result.error(), (LocalRequestError{"document_pages", "validate_document_pages",
                                                   "invalid_content_length", 413}));
    }
  }
  EXPECT_EQ(
      parse(request("POST", target, {"Content-Type: application/json", "Content-Length: 5"}, "hel"))
          .error(),
      (LocalRequestError{"document_pages", "read_request_body", "body_read_failed", 503}));
}

TEST_F(LocalRequestTest, ModelBodyIsCappedBeforeAnyByteIsRead) {
  const std::string head_only = request(
      "POST", state_->model_path,
      {"Content-Type: application/json", "Content-Length: " + std::to_string(kLargestBody + 1)});
  auto refused = parse(head_only + "{");
  EXPECT_EQ(refused.error(), (LocalRequestError{"model_chat_completion", "validate_model_headers",
                                                "invalid_content_length", 413}));
  // The head and the "{" arrive together in one read. A count of exactly that size shows the
  // refusal came from the announced length, with no further read for the body.
  EXPECT_EQ(consumed_, head_only.size() + 1) << "only the first read's bytes";
  // This is the largest 64-bit value: it fits the type and still has to be refused. Adding to it
  // before comparing with the cap would wrap around.
  EXPECT_EQ(
      parse(request("POST", state_->model_path,
                    {"Content-Type: application/json", "Content-Length: 18446744073709551615"}))
          .error()
          .cause,
      "invalid_content_length");

  std::string body = R"({"model":"glm-4.6","pad":")";
  // The 2 leaves room for the closing quote and brace. The members are already sorted and without
  // spaces, so writing the body out again keeps its size at exactly kLargestBody.
  body += std::string(kLargestBody - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), kLargestBody);
  auto accepted = parse(model_request(body), {1 << 20});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().cause;
  EXPECT_EQ(std::get<ModelChatCompletion>(*accepted).body.size(), kLargestBody);
}

TEST_F(LocalRequestTest, CapabilitiesServeOneRequestEach) {
  const std::string token(64, 'c');
  const std::string download = "/v1/files/downloads/" + token;
  const std::string upload = "/v1/files/uploads/" + std::string(test::kWorkItemId) +
                             "/content?token=" + std::string(64, 'd');
  // Leaves out the Authorization header that request() adds: the token in the target is all that
  // admits these requests.
  const auto anonymous = [&](std::string_view method, const std::string& target,
                             std::vector<std::string> extra, std::string_view body = {}) {
    std::string text =
        std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + state_->host + "\r\n";
    for (const auto& line : extra) text += line + "\r\n";
    return text + "\r\n" + std::string(body);
  };

  EXPECT_EQ(parse(anonymous("GET", download, {})).error().cause, "download_capability_not_issued");
  ASSERT_TRUE(remember_attachment_download(*state_, R"({"contentUri":")" + download + "\"}"));
  EXPECT_FALSE(remember_attachment_download(*state_, R"({"contentUri":")" + download + "\"}"))
      << "issued twice while unused";
  auto first = parse(anonymous("GET", download, {"Content-Length: 0"}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<AttachmentDownload>(*first).download_token, token);
  // A used capability gets the same refusal as one that was never issued, as in the first check of
  // this test.
  EXPECT_EQ(parse(anonymous("GET", download, {})).error().cause, "download_capability_not_issued");

  ASSERT_TRUE(remember_attachment_upload(*state_, R"({"uploadUri":")" + upload + "\"}"));
  // A refused length still uses the capability up.
  EXPECT_EQ(parse(anonymous("PUT", upload, {"Content-Type: image/png", "Content-Length: 0"}))
                .error()
                .cause,
            "invalid_content_length");
  EXPECT_EQ(parse(anonymous("PUT", upload, {"Content-Type: image/png", "Content-Length: 3"}, "png"))
                .error()
                .cause,
            "upload_capability_not_issued");
  // The same URI can be issued again because the refused request removed the earlier entry.
  ASSERT_TRUE(remember_attachment_upload(*state_, R"({"uploadUri":")" + upload + "\"}"));
  auto uploaded =
      parse(anonymous("PUT", upload, {"Content-Type: image/png", "Content-Length: 3"}, "png"));
  ASSERT_TRUE(uploaded.has_value());
  const auto& content = std::get<AttachmentUploadContent>(*uploaded);
  EXPECT_EQ(content.upload_id, test::kWorkItemId);
  EXPECT_EQ(content.body, "png");
  EXPECT_EQ(content.content_type, "image/png");
}

TEST(Capabilities, OneOfTwoRacingTakersPasses) {
  auto state = memory_state();
  const std::string token(64, 'a');
  for (int round = 0; round < 200; ++round) {
    // Reissuing the same token succeeds in each round only because a taker removed it in the round
    // before, so this also checks the removal.
    ASSERT_TRUE(remember_attachment_download(
        *state, R"({"contentUri":"/v1/files/downloads/)" + token + "\"}"));
    std::atomic<int> passed{0};
    // Both threads spin on this flag, so neither gets a head start while the other is still being
    // created, and their takes are more likely to overlap.
    std::atomic<bool> go{false};
    const auto taker = [&] {
      while (!go.load()) std::this_thread::yield();
      if (take_attachment_download(*state, token)) ++passed;
    };
    std::thread a(taker);
    std::thread b(taker);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(passed.load(), 1);
  }
}

TEST(IssuedCapabilities, OnlyTheExactFormIsIssued) {
  auto state = memory_state();
  const std::string hex(64, 'f');
  const std::string upload_id(test::kWorkItemId);
  struct Case {
    const char* name;
    std::string body;
  };
  // The valid path has 84 characters: 20 for "/v1/files/downloads/" and 64 lower-case hex digits.
  // The first two cases lie one to either side of that.
  const Case downloads[] = {
      {"83 characters", R"({"contentUri":"/v1/files/downloads/)" + hex.substr(1) + "\"}"},
      {"85 characters", R"({"contentUri":"/v1/files/downloads/)" + hex + "0\"}"},
      {"upper-case digits",
       R"({"contentUri":"/v1/files/downloads/)" + std::string(64, 'F') + "\"}"},
      {"absolute URL", R"({"contentUri":"https://x/v1/files/downloads/)" + hex + "\"}"},
      {"not a string", R"({"contentUri":7})"},
      {"not JSON", "contentUri"},
  };
  for (const Case& c : downloads) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(remember_attachment_download(*state, c.body));
  }
  // In the last case the upload path itself is well formed but stands under contentUri, the member
  // that names downloads.
  const Case uploads[] = {
      {"trailing bytes",
       R"({"uploadUri":"/v1/files/uploads/)" + upload_id + "/content?token=" + hex + "&x=1\"}"},
      {"upper-case token", R"({"uploadUri":"/v1/files/uploads/)" + upload_id +
                               "/content?token=" + std::string(64, 'F') + "\"}"},
      {"other member",
       R"({"contentUri":"/v1/files/uploads/)" + upload_id + "/content?token=" + hex + "\"}"},
  };
  for (const Case& c : uploads) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(remember_attachment_upload(*state, c.body));
  }
}

TEST(HeaderChecks, AcceptTraceparentAndTracestate) {
  struct Case {
    const char* value;
    bool valid;
  };
  // A space may follow the comma between media types but not precede the semicolon of a parameter.
  // Names are compared with their case, and a trailing comma leaves an empty entry, which is
  // refused.
  const Case accepts[] = {
      {"application/json, text/event-stream;q=0.9", true},
      {"*/*", true},
      {"application/json ;q=1", false},
      {"text/html", false},
      {"application/json,", false},
      {"Application/JSON", false},
  };
  for (const Case& c : accepts) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(valid_accept(c.value), c.valid);
  }
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // Each refused value breaks one rule: version ff, an all-zero trace id, an all-zero parent id,
  // upper-case hex, and one character too many. The first entry borrows its text from good, which
  // has to outlive the array.
  const Case traceparents[] = {
      {good.c_str(), true},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-011", false},
  };
  for (const Case& c : traceparents) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(valid_traceparent(c.value), c.valid);
  }
  EXPECT_TRUE(valid_tracestate(std::string(512, 'a')));
  EXPECT_FALSE(valid_tracestate(std::string(513, 'a')));
  // The two bytes after the "a" are one UTF-8 encoded letter, so the value is refused for its
  // non-ASCII bytes although it is far below the 512-byte limit.
  EXPECT_FALSE(valid_tracestate("a\xc3\xa9"));
}

TEST(ConstantTimeEquals, LengthIsPartOfTheComparison) {
  EXPECT_TRUE(constant_time_text_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_text_equals("abc", "abcd"));
  // The explicit length 4 keeps the trailing NUL in the view. Built from the bare literal, the
  // view would stop at the NUL and equal "abc".
  EXPECT_FALSE(constant_time_text_equals(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(constant_time_text_equals("", "a"));
  EXPECT_TRUE(constant_time_text_equals("", ""));
}

}  // namespace
}  // namespace dravon::egress_broker
