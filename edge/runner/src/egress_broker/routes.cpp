// The broker's route table: fifteen routes tried in order by target, each with its matcher
// (route_targets.cpp), its conditions on method, content type and length, and the builder of its
// request from the checked body (the checks are in route_checks.cpp).
#include "egress_broker/routes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "egress_broker/body_validators.hpp"
#include "egress_broker/routes_internal.hpp"

namespace dravon::egress_broker {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// A body must be larger than this, not equal to it, before route_request takes the large-body
// lock.
constexpr std::size_t kLargeBody = 1024 * 1024;

// What a matching target yields for the route to build its request from.
struct RouteMatch {
  std::string id{};     // file, upload or work item id
  std::string token{};  // download or upload token
  // For the database route this is the raw rest of the target until check_conditions tests it; the
  // other matchers fill it from a closed list.
  std::string operation{};
  std::optional<std::string> optional_id{};  // upload work item, knowledge worker
};

// How a route judges method, content type and length before it reads any body byte.
enum class Conditions {
  kJsonPost,         // POST with a JSON content type: one refusal
  kJsonContentType,  // the model route: its target test already demanded POST
  kDatabase,         // POST, a known operation and JSON content type: one refusal
  kGetWithoutBody,   // GET, no content type, no length but "0": one refusal
  kOffice,           // the media pair, then POST
  kUploadContent,    // PUT and an attachment content type, then the upload capability
};

// One row of the table. route_request uses the members in a fixed order: match, conditions, the
// length against cap, then build. match and build are plain function pointers, so a row can hold
// no state of its own.
struct Route {
  std::string_view name;
  std::string_view request_kind;  // of the route's own refusals
  // An empty result sends the request on to the next row. Any value makes this row's verdict
  // final, even if a later check refuses.
  std::optional<RouteMatch> (*match)(const RequestHead&, const BrokerState&);
  Conditions conditions;
  // The general answer when a condition fails. Refusals that need a different stage or code are
  // built in check_conditions instead.
  LocalRequestError header_refusal;
  std::uint64_t cap;  // 0: no body
  // Stage reported with a refused length. It is empty where cap is 0, because those routes never
  // reach the length test.
  std::string_view length_stage;
  // Runs last and once per request, and may move out of the head, the match and the body. Nothing
  // after it may rely on their contents.
  std::expected<LocalRequest, LocalRequestError> (*build)(RequestHead&, RouteMatch&, std::string&&,
                                                          const BrokerState&);
};

using BuildResult = std::expected<LocalRequest, LocalRequestError>;

// Matches anything after the prefix, known operation or not. "/v1/development-database/other"
// therefore belongs to this route and is refused with operation_denied, where a stricter matcher
// would let it fall through to unsupported_target.
std::optional<RouteMatch> match_database(const RequestHead& head, const BrokerState&) {
  const auto rest = routing::after_prefix(head.target, "/v1/development-database/");
  if (!rest) return std::nullopt;
  return RouteMatch{.operation = std::string(*rest)};
}

std::optional<RouteMatch> match_model(const RequestHead& head, const BrokerState& state) {
  // The method is part of the match, so another method on the model path is not refused by this
  // row but passes on to the rest of the table.
  if (head.method != "POST" || !constant_time_text_equals(head.target, state.model_path)) {
    return std::nullopt;
  }
  return RouteMatch{};
}

// Turns a target function returning an optional id into the signature that Route::match needs. The
// function is a template argument, so each use becomes an ordinary function whose address fits in
// the table.
template <auto Matcher>
std::optional<RouteMatch> match_id(const RequestHead& head, const BrokerState& state) {
  auto id = Matcher(head.target, state);
  if (!id) return std::nullopt;
  return RouteMatch{.id = std::move(*id)};
}

template <auto Matcher>
std::optional<RouteMatch> match_operation(const RequestHead& head, const BrokerState& state) {
  auto operation = Matcher(head.target, state);
  if (!operation) return std::nullopt;
  return RouteMatch{.operation = std::move(*operation)};
}

// For targets that carry nothing to extract. The empty RouteMatch still counts as a match, because
// only nullopt means no.
template <auto Matcher>
std::optional<RouteMatch> match_exact(const RequestHead& head, const BrokerState& state) {
  if (!Matcher(head.target, state)) return std::nullopt;
  return RouteMatch{};
}

std::optional<RouteMatch> match_upload_authorize(const RequestHead& head,
                                                 const BrokerState& state) {
  auto work_item = attachment_upload_authorize_target(head.target, state);
  if (!work_item) return std::nullopt;
  // Unwraps the outer optional only. The inner one moves on as it is, so an upload with no work
  // item still matches, with optional_id empty.
  return RouteMatch{.optional_id = std::move(*work_item)};
}

std::optional<RouteMatch> match_upload_content(const RequestHead& head, const BrokerState&) {
  auto parts = attachment_upload_content_target(head.target);
  if (!parts) return std::nullopt;
  // The id and token go to the builder, while the capability check looks up the whole target.
  return RouteMatch{.id = std::move(parts->first), .token = std::move(parts->second)};
}

std::optional<RouteMatch> match_knowledge(const RequestHead& head, const BrokerState& state) {
  auto parts = knowledge_query_operation(head.target, state);
  if (!parts) return std::nullopt;
  // optional_id stays empty when the target had no workerId query.
  return RouteMatch{.operation = std::move(parts->first), .optional_id = std::move(parts->second)};
}

std::optional<RouteMatch> match_download(const RequestHead& head, const BrokerState&) {
  auto token = attachment_download_capability(head.target);
  if (!token) return std::nullopt;
  return RouteMatch{.token = std::move(*token)};
}

// Hands on the parsed value itself, where the other JSON builders hand on text. Repeated keys
// resolve to the last one. The operation has already passed check_conditions by now.
BuildResult build_database(RequestHead&, RouteMatch& m, std::string&& body, const BrokerState&) {
  auto arguments = json::parse(body, json::Duplicates::kKeepLast);
  if (!arguments) {
    return std::unexpected(
        LocalRequestError{"local_request", "development_database", "invalid_json", 400});
  }
  return DevelopmentDatabase{std::move(m.operation), std::move(*arguments)};
}

// Parses under a memory bound, checks that the body names the run's own model, and sends on the
// re-encoded value. Because the last of repeated keys wins in that one parse, the "model" that is
// checked is also the one that is written out.
BuildResult build_model(RequestHead& head, RouteMatch&, std::string&& body,
                        const BrokerState& state) {
  constexpr std::string_view kKind = "model_chat_completion";
  // A body of many tiny values would otherwise make a tree dozens of times its size.
  constexpr std::size_t kMinTreeBytes = 4U << 20U;
  // The tree may take four times the body's size, but never less than 4 MiB is allowed. A 100 KiB
  // body gets the 4 MiB floor and a 3 MiB body gets 12 MiB; the two limits meet at 1 MiB.
  auto value = json::parse_bounded(body, json::Duplicates::kKeepLast,
                                   std::max(4 * body.size(), kMinTreeBytes));
  if (!value) {
    return std::unexpected(LocalRequestError{kKind, "parse_model_body", "invalid_json_body", 400});
  }
  // An array, number or other non-object takes the end iterator, so it is refused as a mismatch
  // and find is not called on it.
  const auto model = value->is_object() ? value->find("model") : value->end();
  // The order matters: the end test must come before the iterator is dereferenced, and the string
  // test before get_ref. A missing model, a non-string one and a different name all get the same
  // 403.
  if (model == value->end() || !model->is_string() ||
      model->get_ref<const std::string&>() != state.upstream.authorization.model) {
    return std::unexpected(LocalRequestError{kKind, "validate_model_body", "model_mismatch", 403});
  }
  std::string().swap(body);  // the re-encoded text replaces it; both need not be held at once
  return ModelChatCompletion{json::dump_compact(*value), std::move(head.accept), head.trace()};
}

// The route has cap 0, so the body parameter arrives empty and is ignored.
BuildResult build_metadata(RequestHead& head, RouteMatch& m, std::string&&, const BrokerState&) {
  return AttachmentMetadata{std::move(m.id), std::move(head.accept), head.trace()};
}

// check_conditions has already taken the token from the issued downloads, so the builder only
// carries it on.
BuildResult build_download(RequestHead& head, RouteMatch& m, std::string&&, const BrokerState&) {
  return AttachmentDownload{std::move(m.token), std::move(head.accept), head.trace()};
}

BuildResult build_office(RequestHead& head, RouteMatch&, std::string&& body, const BrokerState&) {
  // The result is dereferenced without a test because Conditions::kOffice has already required a
  // matching pair and the head's fields have not changed since. Using this builder with another
  // condition would break that.
  auto pair = office_conversion_media_types(head.content_type, head.accept);
  return OfficeConversion{std::move(pair->first), std::move(pair->second), std::move(body),
                          head.trace()};
}

BuildResult build_document_pages(RequestHead& head, RouteMatch& m, std::string&& body,
                                 const BrokerState&) {
  // The body goes on byte for byte. Only its declared content type and length have been checked
  // here, not that it parses as JSON.
  return DocumentPages{std::move(m.operation), std::move(body), head.trace()};
}

BuildResult build_upload_authorize(RequestHead& head, RouteMatch& m, std::string&& body,
                                   const BrokerState&) {
  // The parse failure carries this route's kind, so it can be told apart from the same failure in
  // the commit route.
  auto normal = normalized_json_body(body, "attachment_upload_authorize");
  if (!normal) return std::unexpected(normal.error());
  return AttachmentUploadAuthorize{std::move(*normal), std::move(m.optional_id),
                                   std::move(head.accept), head.trace()};
}

BuildResult build_upload_content(RequestHead& head, RouteMatch& m, std::string&& body,
                                 const BrokerState&) {
  // content_type may be dereferenced because Conditions::kUploadContent refuses a request without
  // one. The body is sent as raw bytes, with no parsing.
  return AttachmentUploadContent{std::move(m.id), std::move(m.token), *head.content_type,
                                 std::move(body), head.trace()};
}

BuildResult build_upload_commit(RequestHead& head, RouteMatch& m, std::string&& body,
                                const BrokerState&) {
  // Only the JSON form is checked and normalised here; the upload's id comes from the target, not
  // from the body.
  auto normal = normalized_json_body(body, "attachment_upload_commit");
  if (!normal) return std::unexpected(normal.error());
  return AttachmentUploadCommit{std::move(m.id), std::move(*normal), std::move(head.accept),
                                head.trace()};
}

BuildResult build_visual(RequestHead& head, RouteMatch& m, std::string&& body, const BrokerState&) {
  // The validator is given the operation, so m.operation may be moved out only after this call.
  // The body is handed over and comes back in the result.
  auto valid = validated_visual_generation_body(m.operation, std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return VisualGeneration{std::move(m.operation), std::move(*valid), head.trace()};
}

BuildResult build_knowledge(RequestHead& head, RouteMatch& m, std::string&& body,
                            const BrokerState&) {
  // As with visual generation, the operation is an input to the body check and must still be
  // intact here.
  auto valid = validated_knowledge_query_body(m.operation, std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return KnowledgeQuery{std::move(m.operation), std::move(m.optional_id), std::move(*valid),
                        head.trace()};
}

BuildResult build_scheduling(RequestHead& head, RouteMatch&, std::string&& body,
                             const BrokerState&) {
  // The target has nothing variable in it, so this request is built from the validated body and
  // the trace alone.
  auto valid = validated_task_scheduling_body(std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return TaskScheduling{std::move(*valid), head.trace()};
}

BuildResult build_work_message(RequestHead& head, RouteMatch&, std::string&& body,
                               const BrokerState&) {
  auto valid = validated_work_message_body(std::move(body));
  if (!valid) return std::unexpected(valid.error());
  return DigitalEmployeeMessageSend{std::move(*valid), head.trace()};
}

BuildResult build_comment(RequestHead& head, RouteMatch& m, std::string&& body,
                          const BrokerState&) {
  // m.id needs no further check: the matcher let it through only because it equals the run's own
  // work item.
  auto normal = normalized_task_comment_body(std::move(body));
  if (!normal) return std::unexpected(normal.error());
  return TaskCommentCreate{std::move(m.id), std::move(*normal), std::move(head.accept),
                           head.trace()};
}

BuildResult build_delegation(RequestHead& head, RouteMatch& m, std::string&& body,
                             const BrokerState&) {
  // The work item comes from the target, where it was compared with the run's own; the body passes
  // through its own normaliser.
  auto normal = normalized_task_direct_report_delegation_body(std::move(body));
  if (!normal) return std::unexpected(normal.error());
  return TaskDirectReportDelegation{std::move(m.id), std::move(*normal), std::move(head.accept),
                                    head.trace()};
}

// The default for JSON routes. Rows that differ state their own cap: 64 KiB for comments and
// delegations, 20, 32 and 36 MiB for office files, upload content and document pages, and
// kLargestBody for the model. The two GET routes use 0, which skips reading a body altogether.
constexpr std::uint64_t kJsonCap = 16 * kMiB;

// Tried in this order; the first matching target decides.
const std::array<Route, 15> kRoutes = {{
    {"development_database",
     "local_request",
     match_database,
     Conditions::kDatabase,
     {"local_request", "development_database", "operation_denied", 403},
     kJsonCap,
     "development_database",
     build_database},
    {"model_chat_completion",
     "model_chat_completion",
     match_model,
     Conditions::kJsonContentType,
     {"model_chat_completion", "validate_model_headers", "invalid_content_type", 401},
     kLargestBody,
     "validate_model_headers",
     build_model},
    {"attachment_metadata",
     "attachment_content",
     match_id<attachment_file_id>,
     Conditions::kGetWithoutBody,
     {"attachment_content", "validate_attachment_request", "invalid_attachment_content_request",
      400},
     0,
     "",
     build_metadata},
    {"office_conversion",
     "office_conversion",
     match_exact<office_conversion_target>,
     Conditions::kOffice,
     {"office_conversion", "validate_office_conversion_request", "invalid_office_media_type", 400},
     20 * kMiB,
     "validate_office_conversion_request",
     build_office},
    {"document_pages",
     "document_pages",
     match_operation<routing::document_pages_operation>,
     Conditions::kJsonPost,
     {"document_pages", "validate_document_pages", "invalid_headers", 400},
     36 * kMiB,
     "validate_document_pages",
     build_document_pages},
    {"attachment_upload_authorize",
     "attachment_upload_authorize",
     match_upload_authorize,
     Conditions::kJsonPost,
     {"attachment_upload_authorize", "validate_attachment_upload_request",
      "invalid_attachment_upload_authorize_request", 400},
     kJsonCap,
     "validate_attachment_upload_request",
     build_upload_authorize},
    {"attachment_upload_content",
     "attachment_upload_content",
     match_upload_content,
     Conditions::kUploadContent,
     {"attachment_upload_content", "validate_attachment_upload_request",
      "invalid_attachment_upload_content_request", 400},
     32 * kMiB,
     "validate_attachment_upload_request",
     build_upload_content},
    {"attachment_upload_commit",
     "attachment_upload_commit",
     match_id<attachment_upload_commit_id>,
     Conditions::kJsonPost,
     {"attachment_upload_commit", "validate_attachment_upload_request",
      "invalid_attachment_upload_commit_request", 400},
     kJsonCap,
     "validate_attachment_upload_request",
     build_upload_commit},
    {"visual_generation",
     "visual_generation",
     match_operation<visual_generation_operation>,
     Conditions::kJsonPost,
     {"visual_generation", "validate_request", "invalid_request", 400},
     kJsonCap,
     "validate_request",
     build_visual},
    {"knowledge_query",
     "knowledge_query",
     match_knowledge,
     Conditions::kJsonPost,
     {"knowledge_query", "validate_knowledge_query", "invalid_knowledge_query", 400},
     kJsonCap,
     "validate_knowledge_query",
     build_knowledge},
    {"task_scheduling",
     "task_scheduling",
     match_exact<task_scheduling_target>,
     Conditions::kJsonPost,
     {"task_scheduling", "validate_request", "invalid_request", 400},
     kJsonCap,
     "validate_request",
     build_scheduling},
    {"digital_employee_message_send",
     "digital_employee_message_send",
     match_exact<work_message_target>,
     Conditions::kJsonPost,
     {"digital_employee_message_send", "validate_work_message_request",
      "invalid_work_message_request", 400},
     kJsonCap,
     "validate_work_message_request",
     build_work_message},
    {"task_comment_create",
     "task_comment_create",
     match_id<task_comment_work_item_id>,
     Conditions::kJsonPost,
     {"task_comment_create", "validate_task_comment_request", "invalid_task_comment_request", 400},
     64 * 1024,
     "validate_task_comment_request",
     build_comment},
    {"task_direct_report_delegation",
     "task_direct_report_delegation",
     match_id<task_direct_report_delegation_work_item_id>,
     Conditions::kJsonPost,
     {"task_direct_report_delegation", "validate_task_direct_report_delegation_request",
      "invalid_task_direct_report_delegation_request", 400},
     64 * 1024,
     "validate_task_direct_report_delegation_request",
     build_delegation},
    {"attachment_download",
     "attachment_download",
     match_download,
     Conditions::kGetWithoutBody,
     {"attachment_download", "validate_attachment_request", "invalid_attachment_download_request",
      400},
     0,
     "",
     build_download},
}};

// A missing content type counts as not JSON, so it is refused like a wrong one.
bool json_type(const RequestHead& head) {
  return head.content_type && valid_json_content_type(*head.content_type);
}

// Method, content type and, for the routes that take one, the capability.
std::optional<LocalRequestError> check_conditions(const Route& route, RequestHead& head,
                                                  BrokerState& state, const RouteMatch& match) {
  // Inside check_conditions a returned value is a refusal and nullopt means the request may go on,
  // the reverse of what nullopt means for a matcher.
  const auto refused = [&] { return std::optional(route.header_refusal); };
  switch (route.conditions) {
    case Conditions::kJsonPost:
      if (head.method != "POST" || !json_type(head)) return refused();
      return std::nullopt;
    case Conditions::kJsonContentType:
      // The method needs no test here because match_model matches nothing but POST.
      if (!json_type(head)) return refused();
      return std::nullopt;
    case Conditions::kDatabase:
      // This is where the raw operation from match_database is narrowed to the three known ones.
      if (head.method != "POST" ||
          !routing::one_of(match.operation, {"status", "compatibility", "observe"}) ||
          !json_type(head)) {
        return refused();
      }
      return std::nullopt;
    case Conditions::kGetWithoutBody:
      // The length must be absent or exactly the text "0"; "00" is refused even though its value
      // is zero.
      if (head.method != "GET" || head.content_type ||
          (head.content_length && *head.content_length != "0")) {
        return refused();
      }
      // Metadata and download share this condition, and only the download needs a capability. The
      // test goes by the row's name, so renaming that row without changing this line would skip
      // the check.
      if (route.name == "attachment_download") {
        // Taken only after the method and headers have passed, so a malformed request does not use
        // the token up.
        if (!take_attachment_download(state, match.token)) {
          return LocalRequestError{route.request_kind, "authorize_attachment_download",
                                   "download_capability_not_issued", 403};
        }
        // Set only once the capability has been taken, so a refused token leaves the flag as it
        // was.
        head.proven = true;
      }
      return std::nullopt;
    case Conditions::kOffice:
      // The media pair is judged before the method. A GET with a wrong pair is told about the
      // media type; a GET with a valid pair is told about the method.
      if (!office_conversion_media_types(head.content_type, head.accept)) return refused();
      if (head.method != "POST") {
        return LocalRequestError{route.request_kind, "validate_office_conversion_request",
                                 "invalid_office_conversion_method", 400};
      }
      return std::nullopt;
    case Conditions::kUploadContent:
      // These tests precede the capability, so a wrong method or content type leaves it unused.
      // The content_type presence test must stay ahead of the dereference.
      if (head.method != "PUT" || !head.content_type ||
          !valid_attachment_content_type(*head.content_type)) {
        return refused();
      }
      // Taken before the length test: a refused length still uses the capability up.
      if (!take_attachment_upload(state, head.target)) {
        return LocalRequestError{route.request_kind, "authorize_attachment_upload",
                                 "upload_capability_not_issued", 403};
      }
      head.proven = true;
      return std::nullopt;
  }
  // Every enumerator returns inside the switch. This line covers a value outside the enum and
  // refuses it.
  return refused();
}

}  // namespace

// Takes one request from head to typed result: optional headers, first matching row, its
// conditions, the length, the body, then the builder. Each step can end in a LocalRequestError,
// and no body byte is read from the source until the conditions and the length have passed.
std::expected<LocalRequest, LocalRequestError> route_request(ByteSource& source, RequestHead& head,
                                                             BrokerState& state) {
  // Checked after the proof, so a proven request refused here keeps its own record.
  if ((head.accept && !valid_accept(*head.accept)) ||
      (head.traceparent && !valid_traceparent(*head.traceparent)) ||
      (head.tracestate && !valid_tracestate(*head.tracestate))) {
    // An absent optional header passes. A malformed one is refused before any route is tried, so
    // no capability has been used up at this point.
    return std::unexpected(
        LocalRequestError{"local_request", "validate_headers", "invalid_optional_header", 400});
  }
  // After a match every path below returns, so a request refused by its row is never offered to a
  // later one.
  for (const Route& route : kRoutes) {
    auto match = route.match(head, state);
    if (!match) continue;
    // This call can change state: it may use up a capability and mark the head as proven. It must
    // run once per request and before the body is read.
    if (auto refusal = check_conditions(route, head, state, *match)) {
      return std::unexpected(*refusal);
    }
    // Stays empty for routes with cap 0, whose builders ignore it.
    std::string body;
    if (route.cap > 0) {
      const auto length = head.content_length ? parse_content_length(*head.content_length)
                                              : std::optional<std::uint64_t>();
      // Must come before read_request_body, which allocates the full length at once. The cap is
      // inclusive: for a 64 KiB route, 65536 passes and 65537 is refused. A missing, unreadable or
      // zero length gets the same 413.
      if (!length || *length == 0 || *length > route.cap) {
        return std::unexpected(LocalRequestError{route.request_kind, route.length_stage,
                                                 "invalid_content_length", 413});
      }
      // early_body holds the body bytes that arrived together with the head. The body is read
      // before the lock below, so a slow sender does not hold up other large requests.
      auto read = read_request_body(source, head.early_body, *length, route.request_kind);
      if (!read) return std::unexpected(read.error());
      body = std::move(*read);
    }
    // Declared outside the if so that the lock lasts until the function returns, covering the
    // whole of build. Large bodies are thus parsed and re-encoded one at a time, while a body of
    // exactly 1 MiB or less takes no lock.
    std::unique_lock<std::mutex> one_large_body;
    if (body.size() > kLargeBody) one_large_body = std::unique_lock(state.large_body_mutex);
    return route.build(head, *match, std::move(body), state);
  }
  // Reached only when no row matched. That includes targets for another tenant or workspace, and
  // the model path with a method other than POST.
  return std::unexpected(
      LocalRequestError{"local_request", "route_request", "unsupported_target", 403});
}

}  // namespace dravon::egress_broker
