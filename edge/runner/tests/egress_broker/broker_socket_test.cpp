/*
 * Talks to a running broker over its socket with hand-written HTTP text and checks what it answers
 * and logs when it refuses. Each test gets a fresh broker, whose environment supplies the address,
 * host, key and model path from which the requests are built. A refusal shows the client only a
 * fixed error with a status, and the cause goes to the log. Refusals made before the key is found
 * right are added up in summaries, while later ones get a record each. Part of the sums is written
 * only when the broker ends, so the tests destroy it before the final count.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "broker_test_support.hpp"
#include "egress_broker/broker.hpp"
#include "egress_broker/stable_error.hpp"

namespace dravon::egress_broker {
namespace {

using test::CapturedLog;
using test::round_trip;

// A running broker and requests written against it.
class BrokerSocketTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests use broker_ without
  // checking it.
  void SetUp() override {
    // The log is shared by the whole process and taking it empties it, so lines left by an earlier
    // test are dropped before this broker writes its own.
    CapturedLog::instance().take();
    auto started = ModelEgressBroker::start(test::valid_authorization());
    ASSERT_TRUE(started.has_value());
    broker_.emplace(std::move(*started));
    const auto& env = broker_->environment();
    const std::size_t path_start = env.base_url.find('/', 7);
    host_ = env.base_url.substr(7, path_start - 7);
    model_path_ = env.base_url.substr(path_start) + "/chat/completions";
  }

  // The parts of a request, with nothing checked or completed: a case that needs a Content-Length
  // adds it as a header line, and so can also state a wrong one.
  struct Request {
    std::string method = "POST";
    std::string target;
    // Whole header lines without their line end, which text() adds.
    std::vector<std::string> headers{};
    std::string body{};
    // False leaves out the Authorization line altogether, which the broker reports differently
    // from a wrong key.
    bool bearer = true;
  };

  // Writes the Host line and the key before the case's own headers, so a plain request passes the
  // authorization and is refused for the fault that the case puts in.
  std::string text(const Request& r) const {
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (r.bearer) out += "Authorization: Bearer " + broker_->environment().api_key + "\r\n";
    for (const auto& line : r.headers) out += line + "\r\n";
    return out + "\r\n" + r.body;
  }

  // A JSON POST with a correct length.
  std::string json_post(const std::string& target, const std::string& body) const {
    // The length counts bytes, as HTTP requires, which is also what size() gives for UTF-8 text.
    return text({.target = target,
                 .headers = {"Content-Type: application/json",
                             "Content-Length: " + std::to_string(body.size())},
                 .body = body});
  }

  // Optional so that a test can end the broker with reset() and then read what it logs while
  // ending.
  std::optional<ModelEgressBroker> broker_;
  // Host and port as the broker expects them in the Host header. The same port under the name
  // "localhost" is refused.
  std::string host_;
  std::string model_path_;
};

// Compares the answer byte for byte, so a change in header order, spacing or member order fails
// too. The stated length of 141 is the size of the JSON body below it.
TEST_F(BrokerSocketTest, WrongBearerGetsTheStableErrorBytesAndIsCounted) {
  const std::string request = "GET " + model_path_ + " HTTP/1.1\r\nHost: " + host_ +
                              "\r\nAuthorization: Bearer dvbk_wrong\r\n\r\n";
  const std::string expected =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: "
      "141\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"
      R"({"code":"MODEL_EGRESS_BROKER_REJECTED","error":{"code":"MODEL_EGRESS_BROKER_REJECTED","message":"MODEL_EGRESS_BROKER_REJECTED"},"status":401})";
  EXPECT_EQ(round_trip(broker_->environment().address, request), expected);
  // The first refusal is written at once; the next ones within the period are only counted.
  auto lines = CapturedLog::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  // The ten members are the ones compared below, so the size check fails as soon as anything else
  // gets into the record, such as the key that the client sent.
  const auto record = json::parse(lines[0]).value();
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record["attemptId"], test::kTaskId);
  // Causes are counted by name, and the count further down is the total over them, here 1 for
  // both.
  EXPECT_EQ(record["causes"], (nlohmann::json{{"authorization_mismatch", 1}}));
  EXPECT_EQ(record["code"], kBrokerRejected);
  EXPECT_EQ(record["component"], "dravon-model-egress");
  EXPECT_EQ(record["count"], 1);
  EXPECT_EQ(record["event"], "model_egress_refusals");
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["model"], test::kModel);
  EXPECT_EQ(record["provider"], "GLM");
  // The record's time has to be given with the offset +08:00.
  EXPECT_TRUE(record["timestamp"].get<std::string>().ends_with("+08:00"));

  // The client cannot tell that these refusals are no longer written at once: each gets the same
  // bytes as the first.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(round_trip(broker_->environment().address, request), expected);
  // Ending the broker writes the counts that are still waiting. Taking the log before this could
  // miss them.
  broker_.reset();
  lines = CapturedLog::instance().take();
  // Adds up the records instead of expecting exactly one, because a period may end between the
  // requests and split the three over several summaries.
  const auto rest = test::summed_refusals(lines);
  EXPECT_EQ(rest.records, lines.size()) << "nothing but summaries";
  EXPECT_EQ(rest.total, 3u) << "the rest is written when the broker ends";
}

// Sends each faulty request on its own connection and checks three things: the bytes of the
// answer, a single record for a refusal made after the key was found right, and a count for an
// earlier one. The counts are compared only at the end, since a summary may come later than the
// case that caused it.
TEST_F(BrokerSocketTest, EveryRefusalGetsItsStatusAndIsRecordedOrCounted) {
  const std::string ws = test::workspace_path();
  // A comment request with this id reaches its route, while the same path with other_uuid ends in
  // unsupported_target.
  const std::string uuid(test::kWorkItemId);
  const std::string other_uuid = "0190a1b2-c3d4-7e5f-8a9b-0000000000ff";
  // Has the form of a token but was not issued by this broker, so requests that use it get as far
  // as the check for issued capabilities and fail there.
  const std::string hex(64, 'a');
  const std::string upload = "/v1/files/uploads/" + uuid + "/content?token=" + hex;
  const std::string db = "/v1/development-database/";
  const std::string comment = "/v1/work-items/" + uuid + "/comments";
  const std::string delegation =
      ws + "/work-items/" + uuid + "/delegations:delegate-to-direct-report";
  // The Word and spreadsheet types are both used as the wanted result for an application/msword
  // body. With the spreadsheet type the pair does not match and is refused, so the two headers are
  // judged together.
  const std::string word =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const std::string sheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // Leaves the headers entirely to the case, in contrast to json_post, so the stated length and
  // the body can disagree. "closed mid-body" states 9 bytes and sends 2.
  const auto with = [&](std::string method, std::string target, std::vector<std::string> headers,
                        std::string body = {}) {
    return text({.method = std::move(method),
                 .target = std::move(target),
                 .headers = std::move(headers),
                 .body = std::move(body)});
  };
  const std::string json_type = "Content-Type: application/json";
  // Can state a length for a body that is not sent. The cases above a limit rely on this: the
  // refusal has to come from the number alone, without the broker reading megabytes first.
  const auto length = [](std::uint64_t n) { return "Content-Length: " + std::to_string(n); };
  // Ends after the key's line without the blank line that closes a head. A case adds its own
  // header line and the closing blank line, so host and key are right and the added line is the
  // only fault.
  const std::string local_head = "GET " + ws + "/task-scheduling HTTP/1.1\r\nHost: " + host_ +
                                 "\r\nAuthorization: Bearer " + broker_->environment().api_key +
                                 "\r\n";

  // One faulty request and what it has to cause. Kind and stage also decide, through unproven
  // below, whether a record or a count is expected.
  struct Case {
    const char* name;
    std::string request;
    // The kind is local_request as long as the request has not been matched to a route. Some
    // refusals by a route keep it too, such as those of the development database.
    std::string_view kind;
    std::string_view stage;
    // The cause is the only detail checked for a counted refusal, because summaries have no stage
    // or status for a single request.
    std::string_view cause;
    // Selects the expected answer, since that is the same for all cases apart from the status.
    std::uint16_t status;
  };
  // The order of the checks can be read from cases with several faults: HTTP/1.0 without a host
  // fails at the request line, and "localhost" without a key fails for its host. The length cases
  // go one byte over a limit: 37,748,737 is 36 * 1024 * 1024 + 1, and 65,537 is 65,536 + 1. A
  // length of 0 is refused with the same cause as one that is too large or missing. Rows for a new
  // route belong with the routes, those for a new validator in the last group.
  const Case cases[] = {
      // The head.
      {"closed before the head", "GET / HTTP/1.1\r\n", "local_request", "read_headers",
       "connection_closed_before_headers", 400},
      {"head too large", "GET /" + std::string(40'000, 'a'), "local_request", "read_headers",
       "header_too_large", 431},
      {"not UTF-8", local_head + "User-Agent: \xff\r\n\r\n", "local_request", "parse_headers",
       "invalid_header_encoding", 400},
      {"empty request line", "\r\n\r\n", "local_request", "parse_request_line", "missing_target",
       400},
      {"no version", "GET /x\r\nHost: " + host_ + "\r\n\r\n", "local_request", "parse_request_line",
       "missing_http_version", 400},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", "local_request", "parse_request_line",
       "invalid_request_target", 403},
      {"two spaces", "GET /x  HTTP/1.1\r\n\r\n", "local_request", "parse_request_line",
       "invalid_request_target", 403},
      {"percent-encoded dot", "GET /v1/%2e%2e/x HTTP/1.1\r\n\r\n", "local_request",
       "parse_request_line", "invalid_request_target", 403},
      {"fragment", "GET /x#y HTTP/1.1\r\n\r\n", "local_request", "parse_request_line",
       "invalid_request_target", 403},
      {"back-slash", "GET /x\\y HTTP/1.1\r\n\r\n", "local_request", "parse_request_line",
       "invalid_request_target", 403},
      {"double slash", "GET //x HTTP/1.1\r\n\r\n", "local_request", "parse_request_line",
       "invalid_request_target", 403},
      {"folded", local_head + " continued\r\n\r\n", "local_request", "parse_headers",
       "folded_header", 400},
      {"no colon", local_head + "Pragma\r\n\r\n", "local_request", "parse_headers",
       "malformed_header", 400},
      {"space before colon", local_head + "Pragma : x\r\n\r\n", "local_request", "parse_headers",
       "invalid_header_name_or_value", 400},
      {"tab in value", local_head + "Pragma: a\tb\r\n\r\n", "local_request", "parse_headers",
       "invalid_header_name_or_value", 400},
      {"C1 control in value", local_head + "Pragma: a\xc2\x85z\r\n\r\n", "local_request",
       "parse_headers", "invalid_header_name_or_value", 400},
      {"two hosts", local_head + "Host: " + host_ + "\r\n\r\n", "local_request", "parse_headers",
       "duplicate_or_empty_header", 400},
      {"empty accept", local_head + "Accept:  \r\n\r\n", "local_request", "parse_headers",
       "duplicate_or_empty_header", 400},
      {"transfer-encoding", local_head + "Transfer-Encoding: chunked\r\n\r\n", "local_request",
       "validate_headers", "disallowed_forwarding_header", 400},
      {"unknown header", local_head + "X-Api-Key: k\r\n\r\n", "local_request", "validate_headers",
       "unsupported_header", 400},
      {"localhost",
       "GET / HTTP/1.1\r\nHost: localhost" + host_.substr(host_.find(':')) + "\r\n\r\n",
       "local_request", "authorize", "host_mismatch", 401},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "local_request", "authorize", "host_mismatch", 401},
      {"lower-case bearer",
       "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: bearer " +
           broker_->environment().api_key + "\r\n\r\n",
       "local_request", "authorize", "authorization_mismatch", 401},
      {"wrong bearer on a capability",
       "GET /v1/files/downloads/" + hex + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nAuthorization: Bearer x\r\n\r\n",
       "local_request", "authorize", "authorization_mismatch", 401},
      {"no bearer", text({.method = "GET", .target = model_path_, .bearer = false}),
       "local_request", "authorize", "authorization_missing", 401},
      {"text/html accepted", local_head + "Accept: text/html\r\n\r\n", "local_request",
       "validate_headers", "invalid_optional_header", 400},
      {"traceparent ff",
       local_head + "traceparent: ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n\r\n",
       "local_request", "validate_headers", "invalid_optional_header", 400},
      {"long tracestate", local_head + "tracestate: " + std::string(513, 's') + "\r\n\r\n",
       "local_request", "validate_headers", "invalid_optional_header", 400},
      {"closed mid-body", with("POST", ws + "/task-scheduling", {json_type, length(9)}, "{}"),
       "task_scheduling", "read_request_body", "body_read_failed", 503},
      {"unknown target", with("GET", "/v1/other", {}), "local_request", "route_request",
       "unsupported_target", 403},

      // The routes.
      {"database finish", with("POST", db + "finish", {json_type, length(2)}, "{}"),
       "local_request", "development_database", "operation_denied", 403},
      {"database GET", with("GET", db + "status", {}), "local_request", "development_database",
       "operation_denied", 403},
      {"database without JSON type", with("POST", db + "status", {length(2)}, "{}"),
       "local_request", "development_database", "operation_denied", 403},
      {"database without length", with("POST", db + "status", {json_type}), "local_request",
       "development_database", "invalid_content_length", 413},
      {"database not JSON", with("POST", db + "status", {json_type, length(2)}, "{x"),
       "local_request", "development_database", "invalid_json", 400},
      {"model without JSON type",
       with("POST", model_path_, {"Content-Type: text/plain", length(2)}), "model_chat_completion",
       "validate_model_headers", "invalid_content_type", 401},
      {"model length 0", with("POST", model_path_, {json_type, length(0)}), "model_chat_completion",
       "validate_model_headers", "invalid_content_length", 413},
      {"model above the largest cap", with("POST", model_path_, {json_type, length(37'748'737)}),
       "model_chat_completion", "validate_model_headers", "invalid_content_length", 413},
      {"model not JSON", with("POST", model_path_, {json_type, length(1)}, "["),
       "model_chat_completion", "parse_model_body", "invalid_json_body", 400},
      {"other model", json_post(model_path_, R"({"model":"glm-5"})"), "model_chat_completion",
       "validate_model_body", "model_mismatch", 403},
      {"model GET", with("GET", model_path_, {}), "local_request", "route_request",
       "unsupported_target", 403},
      {"metadata with a length", with("GET", ws + "/files/" + uuid + "/content", {length(1)}, "x"),
       "attachment_content", "validate_attachment_request", "invalid_attachment_content_request",
       400},
      {"metadata with length 00",
       with("GET", ws + "/files/" + uuid + "/content", {"Content-Length: 00"}),
       "attachment_content", "validate_attachment_request", "invalid_attachment_content_request",
       400},
      {"office pair mismatch",
       with("POST", ws + "/files/office-conversions:convert",
            {"Content-Type: application/msword", "Accept: " + sheet, length(1)}, "x"),
       "office_conversion", "validate_office_conversion_request", "invalid_office_media_type", 400},
      {"office GET",
       with("GET", ws + "/files/office-conversions:convert",
            {"Content-Type: application/msword", "Accept: " + word}),
       "office_conversion", "validate_office_conversion_request",
       "invalid_office_conversion_method", 400},
      {"office too large",
       with("POST", ws + "/files/office-conversions:convert",
            {"Content-Type: application/msword", "Accept: " + word, length(20 * 1024 * 1024 + 1)}),
       "office_conversion", "validate_office_conversion_request", "invalid_content_length", 413},
      {"pages without JSON type",
       with("POST", ws + "/files/document-pages:render", {length(1)}, "x"), "document_pages",
       "validate_document_pages", "invalid_headers", 400},
      {"pages too large",
       with("POST", ws + "/files/task-e10:invoke", {json_type, length(36 * 1024 * 1024 + 1)}),
       "document_pages", "validate_document_pages", "invalid_content_length", 413},
      {"upload authorize GET", with("GET", ws + "/files/chat-uploads:authorize", {json_type}),
       "attachment_upload_authorize", "validate_attachment_upload_request",
       "invalid_attachment_upload_authorize_request", 400},
      {"upload authorize too large",
       with("POST", ws + "/files/work-items/" + uuid + "/uploads:authorize",
            {json_type, length(16 * 1024 * 1024 + 1)}),
       "attachment_upload_authorize", "validate_attachment_upload_request",
       "invalid_content_length", 413},
      {"upload authorize not JSON", json_post(ws + "/files/chat-uploads:authorize", "{,}"),
       "attachment_upload_authorize", "parse_json_body", "invalid_json_body", 400},
      {"upload POST", with("POST", upload, {"Content-Type: image/png", length(1)}, "x"),
       "attachment_upload_content", "validate_attachment_upload_request",
       "invalid_attachment_upload_content_request", 400},
      {"upload type with a comma",
       with("PUT", upload, {"Content-Type: image/png,x", length(1)}, "x"),
       "attachment_upload_content", "validate_attachment_upload_request",
       "invalid_attachment_upload_content_request", 400},
      {"upload not issued", with("PUT", upload, {"Content-Type: image/png", length(1)}, "x"),
       "attachment_upload_content", "authorize_attachment_upload", "upload_capability_not_issued",
       403},
      {"commit without JSON type",
       with("POST", ws + "/files/uploads/" + uuid + ":commit", {length(2)}, "{}"),
       "attachment_upload_commit", "validate_attachment_upload_request",
       "invalid_attachment_upload_commit_request", 400},
      {"commit without length",
       with("POST", ws + "/files/uploads/" + uuid + ":commit", {json_type}),
       "attachment_upload_commit", "validate_attachment_upload_request", "invalid_content_length",
       413},
      {"visual GET", with("GET", ws + "/model-providers/visual-generation/start", {json_type}),
       "visual_generation", "validate_request", "invalid_request", 400},
      {"visual too large",
       with("POST", ws + "/model-providers/visual-generation/read",
            {json_type, length(16 * 1024 * 1024 + 1)}),
       "visual_generation", "validate_request", "invalid_content_length", 413},
      {"knowledge GET", with("GET", ws + "/knowledge-center/query/read", {json_type}),
       "knowledge_query", "validate_knowledge_query", "invalid_knowledge_query", 400},
      {"knowledge length 0",
       with("POST", ws + "/knowledge-center/query/libraries", {json_type, length(0)}),
       "knowledge_query", "validate_knowledge_query", "invalid_content_length", 413},
      {"knowledge short worker id",
       with("POST", ws + "/knowledge-center/query/read?workerId=" + uuid.substr(1), {json_type}),
       "local_request", "route_request", "unsupported_target", 403},
      {"scheduling GET", with("GET", ws + "/task-scheduling", {json_type}), "task_scheduling",
       "validate_request", "invalid_request", 400},
      {"scheduling without length", with("POST", ws + "/task-scheduling", {json_type}),
       "task_scheduling", "validate_request", "invalid_content_length", 413},
      {"message GET", with("GET", ws + "/group-chats/digital-employee-messages", {json_type}),
       "digital_employee_message_send", "validate_work_message_request",
       "invalid_work_message_request", 400},
      {"message too large",
       with("POST", ws + "/group-chats/digital-employee-messages",
            {json_type, length(16 * 1024 * 1024 + 1)}),
       "digital_employee_message_send", "validate_work_message_request", "invalid_content_length",
       413},
      {"comment GET", with("GET", comment, {json_type}), "task_comment_create",
       "validate_task_comment_request", "invalid_task_comment_request", 400},
      {"comment of 65537 bytes", with("POST", comment, {json_type, length(65'537)}),
       "task_comment_create", "validate_task_comment_request", "invalid_content_length", 413},
      {"comment on another work item",
       with("POST", "/v1/work-items/" + other_uuid + "/comments", {json_type, length(2)}, "{}"),
       "local_request", "route_request", "unsupported_target", 403},
      {"delegation GET", with("GET", delegation, {json_type}), "task_direct_report_delegation",
       "validate_task_direct_report_delegation_request",
       "invalid_task_direct_report_delegation_request", 400},
      {"delegation too large", with("POST", delegation, {json_type, length(65'537)}),
       "task_direct_report_delegation", "validate_task_direct_report_delegation_request",
       "invalid_content_length", 413},
      {"download POST", with("POST", "/v1/files/downloads/" + hex, {}), "attachment_download",
       "validate_attachment_request", "invalid_attachment_download_request", 400},
      {"download not issued", with("GET", "/v1/files/downloads/" + hex, {}), "attachment_download",
       "authorize_attachment_download", "download_capability_not_issued", 403},

      // One refusal of each body validator.
      {"message with a repeated member",
       json_post(ws + "/group-chats/digital-employee-messages",
                 R"({"employeeId":")" + uuid +
                     R"(","recipientKind":"X","recipientKind":"CREATOR","timing":"NOW"})"),
       "digital_employee_message_send", "validate_work_message_body", "invalid_work_message_body",
       400},
      {"comment not JSON", json_post(comment, "{"), "task_comment_create",
       "parse_task_comment_body", "invalid_json_body", 400},
      {"comment with a parent", json_post(comment, R"({"parentId":"x"})"), "task_comment_create",
       "validate_task_comment_body", "unsupported_comment_field", 400},
      {"knowledge read with a query",
       json_post(ws + "/knowledge-center/query/read", R"({"query":"q"})"), "knowledge_query",
       "validate_knowledge_query_body", "invalid_knowledge_query_body", 400},
      {"scheduling preflight as text",
       json_post(ws + "/task-scheduling",
                 R"({"tool":"dravon_list_reminders","preflight":"true","input":"{}"})"),
       "task_scheduling", "validate_body", "invalid_body", 400},
      {"visual start with four members",
       json_post(ws + "/model-providers/visual-generation/start",
                 R"({"requestId":")" + uuid + R"(","kind":"IMAGE","prompt":"p","n":1})"),
       "visual_generation", "validate_body", "invalid_body", 400},
      {"delegation without goal", json_post(delegation, R"({"delegateWorkerId":")" + uuid + "\"}"),
       "task_direct_report_delegation", "validate_task_direct_report_delegation_body",
       "invalid_delegation_shape", 400},
  };

  // Refused before the head was read whole and its key found right: counted in the summaries
  // instead of recorded one by one.
  const auto unproven = [](const Case& c) {
    // The stage validate_headers falls on both sides, so two of its causes are named here.
    // Forbidden and unknown headers are only counted, even when the key sent is right, while
    // invalid_optional_header gets a record.
    return c.kind == "local_request" &&
           (c.stage == "read_headers" || c.stage == "parse_request_line" ||
            c.stage == "parse_headers" || c.stage == "authorize" ||
            c.cause == "disallowed_forwarding_header" || c.cause == "unsupported_header");
  };
  // Built from the table itself, so a new row is included without further changes. Six rows share
  // invalid_request_target, for example, and have to add up to 6.
  std::map<std::string, std::uint64_t> expected_causes;
  // Keeps the summaries found after each case, since taking the log removes them and the total
  // needs them all.
  std::vector<test::SummedRefusals> counted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (unproven(c)) ++expected_causes[std::string(c.cause)];
    // Connects anew for each case, because the broker closes the connection after a refusal. The
    // descriptor is closed at the end of the pass.
    UniqueFd client = test::connect_to(broker_->environment().address);
    ASSERT_TRUE(client.valid());
    // Closing the sending side afterwards tells the broker that nothing more will come. Without
    // it, the cases with an unfinished head or body would leave the broker waiting for the rest.
    // The receiving side stays open for the answer.
    test::send_text(client.get(), c.request);
    ::shutdown(client.get(), SHUT_WR);
    // Reads until the broker closes, so extra bytes after the answer would be noticed as well.
    const std::string answer = test::read_all(client.get());
    // The code is the same whatever the cause, so the answer does not tell the client which check
    // failed.
    EXPECT_EQ(answer, stable_error_response(c.status, kBrokerRejected));
    // There is no waiting here: the broker has to write its record before the client sees the end
    // of the answer.
    const auto lines = CapturedLog::instance().take();
    const auto summed = test::summed_refusals(lines);
    // After an early refusal there may be no line at all, but whatever is there has to be a
    // summary. After a later refusal no summary is expected.
    EXPECT_EQ(summed.records, unproven(c) ? lines.size() : 0u);
    counted.push_back(summed);
    // Nothing more to compare for a counted refusal until the totals at the end.
    if (unproven(c)) continue;
    // Exactly one record for one refusal. The ASSERT also protects the access to lines[0], and a
    // failure ends the whole test.
    ASSERT_EQ(lines.size(), 1u);
    const auto record = json::parse(lines[0]).value();
    // Kind, stage and cause together tell apart refusals that look alike to the client, such as
    // the many invalid_content_length cases with status 413.
    EXPECT_EQ(record["requestKind"], c.kind);
    EXPECT_EQ(record["stage"], c.stage);
    EXPECT_EQ(record["cause"], c.cause);
    EXPECT_EQ(record["httpStatus"], c.status);
    EXPECT_EQ(record["code"], kBrokerRejected);
    // The one case with 503 is a body that broke off while being read, which is a fault of the
    // connection. The others are faults of the request itself.
    EXPECT_EQ(record["source"],
              c.status == 503 ? "local_broker_transport" : "local_broker_request_validation");
  }
  // The last counts are written while the broker ends, so this has to come before the log is taken
  // for the final time.
  broker_.reset();
  counted.push_back(test::summed_refusals(CapturedLog::instance().take()));
  std::map<std::string, std::uint64_t> causes;
  for (const auto& summed : counted) {
    // Adds by cause, so it does not matter how the periods divided the refusals over the
    // summaries.
    for (const auto& [cause, count] : summed.causes) causes[cause] += count;
  }
  // Comparing whole maps finds lost and doubled counts, and also a refusal that was counted
  // although it already had a record of its own.
  EXPECT_EQ(causes, expected_causes);
}

}  // namespace
}  // namespace dravon::egress_broker
